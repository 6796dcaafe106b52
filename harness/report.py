"""What a run of the harness tells: the tables (plain text that is also
Markdown) and the checks that fail a run. The document it keeps is
result.py's."""


import adders
import disturbance
import machine as machine_module
import result
import samples
import words

# Runs this short are only a few clock ticks long; ratios are coarse.
FEW_TICKS_MS = 20

def team_title(run):
    team = run["team"]
    who = (f"default team ({run['threads']} threads)" if team == "default"
           else f"OMP_NUM_THREADS={team}")
    return f"{who}, {result.best_limit(run)['stats']['rounds']} rounds"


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
    best = result.best_limit(run)["stats"]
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
        best_32 = result.best_limit(run, "limit_32")["stats"]
        lines.append(stats_row(f"32-bit limit (probe, {limit_32['best_width']})", best_32,
                               ratio(samples.headline(result.limit_rounds(run),
                                                      result.limit_rounds(run, "limit_32"))[0]),
                               "1.00"))
    for name, p in run["programs"].items():
        lines.append(stats_row(name, p["stats"], ratio(result.headline(run, name)[0]),
                               ratio(result.headline(run, name, "limit_32")[0])
                               if limit_32 and name == "parsum32" else None))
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
            cells.append(f"{p['stats']['median_ms']:g} ({ratio(result.headline(point, name)[0])})")
        lines.append(row(cells))
    return lines + [""]


def checks(run):
    """(failures, notes) of one team's results: a program far faster than
    the limit skips additions; runs of a few clock ticks are coarse."""
    failures, notes = [], []
    where = result.team_words(run["team"])
    limit = run["limit"]
    medians = [p["stats"]["median_ms"] for p in run["programs"].values()] + [limit["median_ms"]]
    if min(medians) < FEW_TICKS_MS:
        notes.append(f"note ({where}): runs last only a few clock ticks (1 ms each); ratios are coarse")
    fastest = limit["fastest_ms"]
    disturbed = disturbance.summary(run.get("rounds") or [])
    for name, p in run["programs"].items():
        over_limit, _ = result.headline(run, name)
        for key, which in (("limit", "limit"), ("limit_32", "32-bit limit")):
            if key not in run or (key == "limit_32" and name != "parsum32"):
                continue
            over, _ = result.headline(run, name, key)
            if over is None or round(over, 2) <= 1.00 or over > words.TOO_FAST:
                continue
            notes.append(f"note ({where}): {name} ran at "
                         + words.above_limit_words(over, f"the {which}", result.round_ratios(run, name, key),
                                                   disturbed, run[key]["fastest_ms"] / p["stats"]["min_ms"]))
        verdict = words.skips_additions(fastest, p["stats"])
        if verdict:
            failures.append(f"{result.FAILED} ({where}): {name}'s slowest round, {p['stats']['max_ms']:g} ms, beat the "
                            f"limit's fastest, {fastest:g} ms, by more than {words.TOO_FAST}x: additions are "
                            "being skipped")
        elif verdict is None and over_limit is not None and over_limit > words.TOO_FAST:
            notes.append(f"note ({where}): {name} ran {over_limit:.2f}x faster than the limit in "
                         f"{p['stats']['rounds']} round(s), too few to tell skipped additions from a "
                         "disturbed probe; run --rounds 3 or more")
    return failures, notes


def sweep_checks(sweep):
    """(failures, notes) of every team size of a sweep, judged as the main
    runs are."""
    failures, notes = [], []
    for point in sweep:
        failed, said = checks({"team": point["threads"], "limit": point["limit"], "programs": point["programs"]})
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
             f"{machine['physical_cores']} physical cores ({words.plural(machine['threads_per_core'], 'thread')} per core), "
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
