"""What a run of the harness tells: the tables (plain text that is also
Markdown) and the checks that fail a run. The document it keeps is
result.py's."""

import statistics

import adders
import disturbance
import machine as machine_module
import samples

# Faster than the limit by this much, the limit's fastest round against the
# program's slowest, means additions are being skipped. Interference only
# slows a round down, so noise alone cannot make that comparison fail.
TOO_FAST = 1.5
# Runs this short are only a few clock ticks long; ratios are coarse.
FEW_TICKS_MS = 20

def team_title(run):
    team = run["team"]
    who = (f"default team ({run['threads']} threads)" if team == "default"
           else f"OMP_NUM_THREADS={team}")
    return f"{who}, {run['limit']['widths'][run['limit']['best_width']]['stats']['rounds']} rounds"


def giga(value):
    return "—" if value is None else f"{value / 1e9:.1f}"


def percent(value):
    return "—" if value is None else f"{value:.0%}"


def ratio(value):
    return "—" if value is None else f"{value:.2f}"


def row(cells):
    return "| " + " | ".join(cells) + " |"


def run_table(run, machine):
    """The lines of one team's table and what it says below it."""
    limit = run["limit"]
    best = limit["widths"][limit["best_width"]]["stats"]
    limit_32 = run.get("limit_32")
    lines = [f"### {team_title(run)}", "",
             row(["program", "median ms", "min…max ms", "spread", "G additions/s", "per thread",
                  "limit / time"] + (["32-bit limit / time"] if limit_32 else [])),
             "|---|---:|---:|---:|---:|---:|---:|" + ("---:|" if limit_32 else "")]

    def stats_row(name, stats, over, over_32=None):
        return row([name, f"{stats['median_ms']:g}", f"{stats['min_ms']:g}…{stats['max_ms']:g}",
                    percent(stats["spread"]), giga(stats["additions_per_second"]),
                    giga(stats["additions_per_second_per_thread"]), over]
                   + ([over_32 or ""] if limit_32 else []))

    lines.append(stats_row(f"limit (probe, {limit['best_width']})", best, "1.00"))
    if limit_32:
        best_32 = limit_32["widths"][limit_32["best_width"]]["stats"]
        lines.append(stats_row(f"32-bit limit (probe, {limit_32['best_width']})", best_32,
                               ratio(samples.limit_over_time(samples.best_samples(limit),
                                                             samples.best_samples(limit_32))), "1.00"))
    for name, p in run["programs"].items():
        lines.append(stats_row(name, p["stats"], ratio(p["limit_over_time"]),
                               ratio(p["limit_32_over_time"]) if "limit_32_over_time" in p else None))
    formation = run["team_formation"]["stats"]
    lines.append(row(["forming the team alone", f"{formation['median_ms']:g}",
                      f"{formation['min_ms']:g}…{formation['max_ms']:g}", percent(formation["spread"]),
                      "", "", ""] + ([""] if limit_32 else [])))
    lines.append("")
    widths = ", ".join(f"{w} {v['stats']['median_ms']:g} ms" for w, v in limit["widths"].items())
    lines.append(f"The probe at each vector width (medians): {widths}; the best is the limit.")
    if limit_32:
        widths = ", ".join(f"{w} {v['stats']['median_ms']:g} ms" for w, v in limit_32["widths"].items())
        lines.append(f"The 32-bit probe (i386, 8 vector registers) at each width: {widths}.")
        found = machine.get("adders", {})
        cost = adders.instruction_set_cost(limit["median_ms"], limit_32["median_ms"],
                                           found.get("64", {}).get(limit_32["best_width"]),
                                           found.get("32", {}).get(limit_32["best_width"]))
        if cost:
            lines.append(cost)
    if run.get("rounds"):
        said = disturbance.summary(run["rounds"])
        lines.append(f"Beside the rounds: {said}." if said else
                     "Beside the rounds: no other runnable task, no steal and a steady clock in every round.")
    parsum = run["programs"].get("parsum64")
    if parsum:
        lines.append(f"Forming the team takes {formation['median_ms']:g} ms of parsum64's "
                     f"{parsum['stats']['median_ms']:g} ms; the rest is adding.")
        other = run["programs"].get("parsum32")
        if other:
            lines.append(f"parsum32 / parsum64 time: "
                         f"{other['stats']['median_ms'] / parsum['stats']['median_ms']:.2f}")
    lines.append("")
    return lines


def adders_lines(machine):
    """What the probes measured of the adders, a line a width."""
    lines = []
    for bits, widths in machine.get("adders", {}).items():
        for width, a in widths.items():
            if a:
                lines.append(f"- {bits}-bit probe, {adders.sentence(width, a)}")
    return lines + [""] if lines else []


def sweep_table(sweep, names):
    """The sweep as a table: each team size's medians, the limit's first, and
    each program's limit / time."""
    lines = ["### sweep: medians by team size (ms), limit / time in brackets", "",
             row(["threads", "limit"] + list(names)), "|---:|---:|" + "---:|" * len(names)]
    for point in sweep:
        cells = [str(point["threads"]), f"{point['limit_ms']:g}"]
        for name in names:
            p = point["programs"][name]
            cells.append(f"{p['stats']['median_ms']:g} ({ratio(p['limit_over_time'])})")
        lines.append(row(cells))
    return lines + [""]


def skips_additions(limit_fastest_ms, program_stats):
    """Whether a program's rounds show it skipping additions: even its
    slowest round beats the limit's fastest by TOO_FAST. Too few rounds
    cannot show it, as one disturbed probe round could fake it."""
    if program_stats["rounds"] < samples.FEWEST_ROUNDS_FOR_SPREAD:
        return None
    return limit_fastest_ms > TOO_FAST * program_stats["max_ms"]


def probe_ratios(probe, time_samples):
    """limit / time round by round; a sweep point keeps only its probe's
    median, which then stands for every round."""
    if "widths" in probe:
        return samples.round_ratios(samples.best_samples(probe), time_samples)
    return samples.round_ratios([probe["median_ms"]] * len(time_samples), time_samples)


def above_limit_words(over, limit, ratios, disturbed, fastest_over):
    """What a figure above the limit says, from "ran at" on. No program
    beats the machine's limit, so: disturbed rounds where they were (and
    the least disturbed round of each against the other), a missed peak only
    where the rounds show it beyond their own noise, else their noise."""
    if disturbed:
        return (f"{over:.2f} of {limit}, more than the machine can: its rounds were disturbed ({disturbed}), and a "
                "disturbed round pairs a slowed run with one that was not; fastest round against fastest round, "
                f"the least disturbed of each, it ran at {fastest_over:.2f}")
    beyond = samples.above_limit_beyond_noise(ratios)
    if beyond is None:
        return (f"{over:.2f} of {limit} in {samples.plural(len(ratios), 'round')}, too few to tell a missed peak "
                f"from noise (run --rounds {samples.FEWEST_ROUNDS_FOR_SPREAD} or more)")
    if beyond:
        return f"{over:.2f} of {limit}: the probe missed the peak there, so that limit is understated, not beaten"
    return f"{over:.2f} of {limit}, within its rounds' noise of it (a quarter of them or more at or below 1.00)"


def run_above_limit_words(run, name, limit):
    """What a program's limit / time above 1.00 in a saved run says, in the
    words of that run's own report, from "ran at" on; limit names the limit
    ("the limit", "its limit"). compare and the fleet say it so."""
    ratios = samples.round_ratios(samples.best_samples(run["limit"]), run["programs"][name]["samples"])
    return above_limit_words(statistics.median(ratios), limit, ratios, disturbance.summary(run.get("rounds") or []),
                             run["limit"]["fastest_ms"] / run["programs"][name]["stats"]["min_ms"])


ENDED = {"round cap": "the rounds cap, --max-rounds", "time budget": "the time budget, --budget",
         "a program hung": "a program hung"}


def settling_lines(run, where):
    """What a run says of its headline figures' intervals: where it measured
    until they settled, that they did and after how many rounds, or which
    did not, with each interval, why the rounds ended and what the rounds'
    records name as the cause; with a fixed count, only the figures whose
    interval is wider than a settled one."""
    settling = run.get("settling")
    count = len(run.get("rounds") or [])
    loose = []
    for name, part in run["programs"].items():
        value, interval = part.get("limit_over_time"), part.get("limit_over_time_interval")
        if not samples.is_settled(value, interval):
            loose.append(f"{name}'s limit / time {value:.2f} (" + (
                f"{samples.CONFIDENCE:.0%} interval {samples.interval_text(value, interval)}" if interval
                else f"too few rounds for a {samples.CONFIDENCE:.0%} interval") + ")"
                if value is not None else f"{name} (no timed round)")
    if settling is None:
        return [f"note ({where}): not settled to ±{samples.SETTLED:.0%} in {samples.plural(count, 'round')}: "
                + "; ".join(loose) + "; without --rounds the run measures until its figures settle"] if loose else []
    if not loose:
        return [f"note ({where}): settled: every limit / time has its {samples.CONFIDENCE:.0%} interval within "
                f"±{samples.SETTLED:.0%} of it after {samples.plural(count, 'round')}"]
    cause = disturbance.summary(run.get("rounds") or [])
    return [f"warning ({where}): not settled after {samples.plural(count, 'round')} "
            f"({ENDED.get(settling.get('ended'), 'stopped')}): " + "; ".join(loose)
            + (f"; the cause: {cause}" if cause else "; no cause recorded beside the rounds")
            + "; read these figures with their intervals, or measure again when the machine is quieter"]


def checks(run):
    """(failures, notes) of one team's results: a program far faster than
    the limit skips additions; runs of a few clock ticks are coarse."""
    failures, notes = [], []
    where = "default team" if run["team"] == "default" else samples.plural(run["team"], "thread")
    limit = run["limit"]
    medians = [p["stats"]["median_ms"] for p in run["programs"].values()] + [limit["median_ms"]]
    if min(medians) < FEW_TICKS_MS:
        notes.append(f"note ({where}): runs last only a few clock ticks (1 ms each); ratios are coarse")
    fastest = limit["fastest_ms"]
    disturbed = disturbance.summary(run.get("rounds") or [])
    for name, p in run["programs"].items():
        for key, which in (("limit_over_time", "limit"), ("limit_32_over_time", "32-bit limit")):
            over = p.get(key)
            if over is None or round(over, 2) <= 1.00 or over > TOO_FAST:
                continue
            probe = run["limit_32" if key == "limit_32_over_time" else "limit"]
            notes.append(f"note ({where}): {name} ran at "
                         + above_limit_words(over, f"the {which}", probe_ratios(probe, p["samples"]), disturbed,
                                             probe["fastest_ms"] / p["stats"]["min_ms"]))
        verdict = skips_additions(fastest, p["stats"])
        if verdict:
            failures.append(f"FAIL ({where}): {name}'s slowest round, {p['stats']['max_ms']:g} ms, beat the "
                            f"limit's fastest, {fastest:g} ms, by more than {TOO_FAST}x: additions are "
                            "being skipped")
        elif verdict is None and p["limit_over_time"] is not None and p["limit_over_time"] > TOO_FAST:
            notes.append(f"note ({where}): {name} ran {p['limit_over_time']:.2f}x faster than the limit in "
                         f"{p['stats']['rounds']} round(s), too few to tell skipped additions from a "
                         "disturbed probe; run --rounds 3 or more")
    return failures, notes


def sweep_checks(sweep):
    """(failures, notes) of every team size of a sweep, judged as the main
    runs are."""
    failures, notes = [], []
    for point in sweep:
        failed, said = checks({"team": point["threads"],
                               "limit": {"median_ms": point["limit_ms"], "fastest_ms": point["limit_fastest_ms"]},
                               "programs": point["programs"]})
        failures += failed
        notes += said
    return failures, notes


def header(machine, programs, skipped):
    identity = ", ".join(f"{k} {machine[k]}" for k in ("family", "model", "stepping")
                         if machine.get(k) is not None)
    core = machine.get("microarchitecture") or "core not known to the harness"
    clock = f", clock {machine['clock_ghz']:.2f} GHz (a dependent scalar chain)" if machine.get("clock_ghz") else ""
    if frequency := machine_module.frequency_text(machine):
        clock += f", {frequency}"
    lines = ["## parsum harness", "",
             f"{machine['cpu_model']} ({machine.get('vendor') or 'vendor unknown'}"
             + (f", {identity}" if identity else "") + f": {core}{clock}), {machine_module.processors_text(machine)}, "
             f"{machine['physical_cores']} physical cores ({samples.plural(machine['threads_per_core'], 'thread')} per core), "
             f"{' '.join(machine['vector_extensions']) or 'no vector extensions listed'}; "
             f"{machine['os']}, Linux {machine['kernel']}; {machine['date']}",
             "block sum variants: " + (", ".join(f"{p} {v}" for p, v in machine["block_sum_variants"].items())
                                       or "not recorded") + "; OpenMP settings: "
             + (" ".join(f"{k}={v}" for k, v in machine["openmp_environment"].items()) or "none"),
             "placement: " + machine_module.placement_text(machine["openmp_environment"]), ""]
    lines += adders_lines(machine)
    for name, build in programs.items():
        lines.append(f"- {name}: {build['compiler']}, {build['openmp']}")
    for name, reason, package in skipped:
        lines.append(f"- {name}: skipped, {reason}" + (f" (apt-get install {package})" if package else ""))
    lines.append("")
    return lines
