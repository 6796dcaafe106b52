"""The measurement: every program, the probe at every vector width and the
team's formation, interleaved over rounds, so that a slow moment of the
machine falls on all of them alike. A warm-up round comes first and is not
counted; the order within a round changes from round to round; and each
round records when it ran and what else ran beside it."""

import collections
import statistics
import time

import disturbance
import machine
import programs
import result
import samples
import words
from progress import step_weight

# Rounds until the figures settle: at least least rounds, then one more at a
# time until every program's limit / time has its interval within
# samples.SETTLED of it, or most rounds, or the monotonic clock passes
# deadline.
Until = collections.namedtuple("Until", "least most deadline")

# The least rounds a run that measures until its figures settle takes, and
# the defaults of its budget: the rounds cap and the seconds.
LEAST_ROUNDS = 9
MOST_ROUNDS = 60
BUDGET_S = 300


def unsettled(limits, times):
    """[(program, how far its interval reaches from its limit / time, as a
    share, or None without one)] of the programs whose figure has not
    settled, the farthest first, against the best width's limit so far."""
    if not limits:
        return [(name, None) for name in times]
    best = best_width(limits)
    found = []
    for name, rounds_of in times.items():
        value, interval = samples.headline(limits[best], rounds_of)
        if not samples.is_settled(value, interval):
            reach = max(abs(interval[0] / value - 1), abs(interval[1] / value - 1)) if interval and value else None
            found.append((name, reach))
    return sorted(found, key=lambda f: -(f[1] if f[1] is not None else float("inf")))


def waiting_text(waiting):
    name, reach = waiting[0]
    more = f" and {words.plural(len(waiting) - 1, 'other')}" if len(waiting) > 1 else ""
    return (f"waiting for {name}'s limit / time" + (f" (±{100 * reach:.1f} %)" if reach is not None else "")
            + more)


def round_order(steps, r):
    """The steps of round r (1 on) in the order they run: rotated by one
    each round and every second round reversed, so that no step always
    follows the same one, and none always runs first or last."""
    # Round r starts with step r - 1 (counted around), whichever way it runs.
    k = (r - 1 if r % 2 else r) % len(steps)
    order = steps[k:] + steps[:k]
    return order[::-1] if r % 2 == 0 else order


def limit_name(bits):
    return "limit" if bits == 64 else "32-bit limit"


def step_label(step):
    kind = step[0]
    if kind == "probe":
        _, bits, width, _ = step
        return f"{limit_name(bits)} ({width})"
    if kind == "formation":
        return "forming the team"
    return step[1]


def measure(root, names, probes, rounds, threads, progress, additions, warm_up=True, hung_s=programs.HUNG_S):
    """Samples of one team: threads None for the runtime's default team;
    rounds: how many, or an Until to measure until the figures settle.
    probes: [(bits, width, arrangement)], the 64-bit probe's widths and, where
    parsum32 runs, the 32-bit probe's; additions: what each run of them makes.
    Returns the run with every sample, its statistics and each round's
    record. A program that hangs ends the measurement: the run then holds
    the whole rounds before it and says in "stopped" what hung. A program
    killed by a signal leaves the rounds, and "failed" says why; the others
    go on. A timed run longer than hung_s seconds has hung."""
    steps = [("probe", *p) for p in probes] + [("formation",)] + [("program", n) for n in names]
    limits = {64: {}, 32: {}}
    formation = []
    times = {name: [] for name in names}
    records = []
    team = threads
    weight = step_weight(threads, machine.usable_cpus())
    watcher = disturbance.Watcher()
    warm = None
    stopped = None
    failed = {}
    where_team = f", {result.team_words('default' if threads is None else threads)}"
    until = rounds if isinstance(rounds, Until) else None
    ended, waiting = None, []
    r = 0 if warm_up else 1
    while until is not None or r <= rounds:
        if r == 0:
            where = "warm-up round"
        elif until is None:
            where = f"round {r} of {rounds}"
        else:
            where = f"round {r} (at least {until.least}, until the figures settle)"
        where += where_team
        got = {}
        # The warm-up runs in the first round's order.
        order = round_order(steps, max(r, 1))
        watcher.start()
        try:
            clock = programs.clock_ghz(root, watcher)
            for step in order:
                if step[0] == "probe":
                    _, bits, width, arrangement = step
                    ms, team = programs.run_probe(root, width, threads, arrangement, bits, watcher, hung_s)
                elif step[0] == "formation":
                    ms, team = programs.run_team_formation(root, threads, watcher, hung_s)
                else:
                    try:
                        ms = programs.run_program(root, step[1], threads, watcher, hung_s)
                    except programs.Died as e:
                        failed[step[1]] = str(e)
                        continue
                got[step] = ms
                progress.step(f"{where} · {step_label(step)}", ms, weight)
        except programs.Hung as e:
            watcher.finish()
            stopped = str(e)
            break
        record = watcher.finish(clock)
        record["order"] = [step_label(s) for s in order if s in got]
        steps = [s for s in steps if s[0] != "program" or s[1] not in failed]
        for name in failed:
            times.pop(name, None)
        if r == 0:
            progress.round_done(where)
            warm = dict(record, ms={step_label(s): ms for s, ms in got.items()})
            r += 1
            continue
        records.append(record)
        for step, ms in got.items():
            if step[0] == "probe":
                limits[step[1]].setdefault(step[2], []).append(ms)
            elif step[0] == "formation":
                formation.append(ms)
            else:
                times[step[1]].append(ms)
        if until is not None and r >= until.least:
            waiting = unsettled(limits[64], times)
            ended = ("settled" if not waiting else "round cap" if r >= until.most
                     else "time budget" if time.monotonic() >= until.deadline else None)
        progress.round_done(where, waiting_text(waiting) if waiting and not ended else None)
        r += 1
        if ended:
            break
    if not records:
        return {"team": "default" if threads is None else threads, "stopped": stopped,
                **({"failed": failed} if failed else {})}
    run = summarize_run("default" if threads is None else threads, team, limits[64], formation, times,
                        limits[32] or None, additions=additions)
    run["rounds"] = records
    run["warm_up"] = warm
    if until is not None:
        waiting = unsettled(limits[64], times)
        run["settling"] = {"least": until.least, "most": until.most,
                           "ended": "a program hung" if stopped else ended,
                           "unsettled": [name for name, _ in waiting]}
    if stopped:
        run["stopped"] = stopped
    if failed:
        run["failed"] = failed
    return run


def best_width(limit):
    """The width whose rounds' median is the least: the limit's."""
    return min(limit, key=lambda w: statistics.median(limit[w]))


def summarize_limit(limit, team, additions):
    """The probe's samples and statistics at each width; the best width's
    median is the limit."""
    widths = {w: {"samples": s, "stats": samples.summarize(s, team, additions)} for w, s in limit.items()}
    best = best_width(limit)
    return {"best_width": best, "median_ms": widths[best]["stats"]["median_ms"],
            "fastest_ms": widths[best]["stats"]["min_ms"], "widths": widths}


def summarize_run(label, team, limit, formation, times, limit_32=None, *, additions):
    """A run's document: samples and statistics of the probe at each width,
    of the 32-bit probe where it ran, of forming the team (which adds
    nothing, so has no rate) and of each program, with its limit / time (and
    parsum32's against the 32-bit limit too): the median of the rounds' own
    ratios. Rates count additions a run."""
    limit_doc = summarize_limit(limit, team, additions)
    limit_32_doc = summarize_limit(limit_32, team, additions) if limit_32 else None
    progs = {name: {"samples": s, "stats": samples.summarize(s, team, additions)} for name, s in times.items()}
    run = {
        "team": label,
        "threads": team,
        "limit": limit_doc,
        "team_formation": {"samples": formation, "stats": samples.summarize(formation, team, None)},
        "programs": progs,
    }
    if limit_32_doc:
        run["limit_32"] = limit_32_doc
    # The headline figures, stored for readers outside the harness; the
    # harness itself derives them again (result.headline).
    for name, part in progs.items():
        value, interval = result.headline(run, name)
        part.update(limit_over_time=value, limit_over_time_interval=list(interval) if interval else None)
        if limit_32_doc and name == "parsum32":
            part["limit_32_over_time"] = result.headline(run, name, "limit_32")[0]
    return run


def steps(names, probes, rounds, warm_up=True):
    """The runs a measurement makes: every step of every round, the warm-up's
    too."""
    return (rounds + (1 if warm_up else 0)) * (len(probes) + 1 + len(names))
