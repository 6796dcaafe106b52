"""The measurement: every program, the probe at every vector width and the
team's formation, interleaved over rounds, so that a slow moment of the
machine falls on all of them alike."""

import machine
import programs
import samples
from progress import step_weight


def measure(root, names, probes, rounds, threads, progress, additions):
    """Samples of one team: threads None for the runtime's default team.
    probes: [(bits, width, arrangement)], the 64-bit probe's widths and, where
    parsum32 runs, the 32-bit probe's; additions: what each run of them makes.
    Returns the run with every sample and its statistics."""
    limits = {64: {}, 32: {}}
    formation = []
    times = {name: [] for name in names}
    team = threads
    weight = step_weight(threads, machine.usable_cpus())
    for r in range(1, rounds + 1):
        where = f"round {r} of {rounds}" + ("" if threads is None else f", {samples.plural(threads, 'thread')}")
        for bits, width, arrangement in probes:
            ms, team = programs.run_probe(root, width, threads, arrangement, bits)
            limits[bits].setdefault(width, []).append(ms)
            progress.step(f"{where} · {limit_name(bits)} ({width})", ms, weight)
        ms, team = programs.run_team_formation(root, threads)
        formation.append(ms)
        progress.step(f"{where} · forming the team", ms, weight)
        for name in names:
            ms = programs.run_program(root, name, threads)
            times[name].append(ms)
            progress.step(f"{where} · {name}", ms, weight)
    return summarize_run("default" if threads is None else threads, team, limits[64], formation, times,
                         limits[32] or None, additions=additions)


def limit_name(bits):
    return "limit" if bits == 64 else "32-bit limit"


def summarize_limit(limit, team, additions):
    """The probe's samples and statistics at each width; the best width's
    median is the limit."""
    widths = {w: {"samples": s, "stats": samples.summarize(s, team, additions)} for w, s in limit.items()}
    best = min(widths, key=lambda w: widths[w]["stats"]["median_ms"])
    return {"best_width": best, "median_ms": widths[best]["stats"]["median_ms"],
            "fastest_ms": widths[best]["stats"]["min_ms"], "widths": widths}


def summarize_run(label, team, limit, formation, times, limit_32=None, *, additions):
    """A run's document: samples and statistics of the probe at each width,
    of the 32-bit probe where it ran, of forming the team and of each
    program, with its limit / time (and parsum32's against the 32-bit limit
    too): the median of the rounds' own ratios. Rates count additions a run."""
    limit_doc = summarize_limit(limit, team, additions)
    limit_32_doc = summarize_limit(limit_32, team, additions) if limit_32 else None
    progs = {}
    for name, s in times.items():
        progs[name] = {"samples": s, "stats": samples.summarize(s, team, additions),
                       "limit_over_time": samples.limit_over_time(samples.best_samples(limit_doc), s)}
        if limit_32_doc and name == "parsum32":
            progs[name]["limit_32_over_time"] = samples.limit_over_time(samples.best_samples(limit_32_doc), s)
    run = {
        "team": label,
        "threads": team,
        "limit": limit_doc,
        "team_formation": {"samples": formation, "stats": samples.summarize(formation, team, additions)},
        "programs": progs,
    }
    if limit_32_doc:
        run["limit_32"] = limit_32_doc
    return run


def steps(names, probes, rounds):
    return rounds * (len(probes) + 1 + len(names))
