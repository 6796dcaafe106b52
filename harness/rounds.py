"""The measurement: every program, the probe at every vector width and the
team's formation, interleaved over rounds, so that a slow moment of the
machine falls on all of them alike."""

import programs
import samples


def measure(root, names, widths, rounds, threads, progress):
    """Samples of one team: threads None for the runtime's default team.
    Returns the run with every sample and its statistics."""
    limit = {w: [] for w in widths}
    formation = []
    times = {name: [] for name in names}
    team = threads
    for r in range(1, rounds + 1):
        where = f"round {r} of {rounds}" + ("" if threads is None else f", {threads} thread(s)")
        for width in widths:
            ms, team = programs.run_probe(root, width, threads)
            limit[width].append(ms)
            progress.step(f"{where} · limit ({width})", ms)
        ms, team = programs.run_team_formation(root, threads)
        formation.append(ms)
        progress.step(f"{where} · forming the team", ms)
        for name in names:
            ms = programs.run_program(root, name, threads)
            times[name].append(ms)
            progress.step(f"{where} · {name}", ms)
    return summarize_run("default" if threads is None else threads, team, limit, formation, times)


def summarize_run(label, team, limit, formation, times):
    """A run's document: samples and statistics of the probe at each width
    (the best width's median is the limit), of forming the team and of each
    program, with its limit / time."""
    widths = {w: {"samples": s, "stats": samples.summarize(s, team)} for w, s in limit.items()}
    best = min(widths, key=lambda w: widths[w]["stats"]["median_ms"])
    limit_ms = widths[best]["stats"]["median_ms"]
    progs = {}
    for name, s in times.items():
        stats = samples.summarize(s, team)
        progs[name] = {"samples": s, "stats": stats,
                       "limit_over_time": samples.limit_over_time(limit_ms, stats["median_ms"])}
    return {
        "team": label,
        "threads": team,
        "limit": {"best_width": best, "median_ms": limit_ms, "widths": widths},
        "team_formation": {"samples": formation, "stats": samples.summarize(formation, team)},
        "programs": progs,
    }


def steps(names, widths, rounds):
    return rounds * (len(widths) + 1 + len(names))
