"""What a run of the harness tells and keeps: the tables (plain text that is
also Markdown), the checks that fail a run, and the JSON document."""

import json
import math

import adders
import disturbance
import machine as machine_module
import output
import samples

SCHEMA_VERSION = 3
# The versions load() reads: version 2 lacks the commit, the command line,
# the rounds' records and parsum32's variant, and compare recomputes all it
# shows from the samples, which both hold alike.
READABLE_VERSIONS = (2, 3)

# Faster than the limit by this much, the limit's fastest round against the
# program's slowest, means additions are being skipped. Interference only
# slows a round down, so noise alone cannot make that comparison fail.
TOO_FAST = 1.5
# Runs this short are only a few clock ticks long; ratios are coarse.
FEW_TICKS_MS = 20

# Every document holds these, each with the fields listed.
DOCUMENT_FIELDS = ("schema_version", "commit", "command_line", "machine", "settings", "programs", "skipped",
                   "runs", "sweep", "warnings")
MACHINE_FIELDS = ("host", "cpu_model", "vendor", "family", "model", "stepping", "microarchitecture", "clock_ghz",
                  "adders", "logical_cpus", "physical_cores", "threads_per_core", "vector_extensions",
                  "block_sum_variants", "os", "kernel", "openmp_environment", "date")
PROGRAM_FIELDS = ("compiler", "openmp")
STATS_FIELDS = ("rounds", "median_ms", "min_ms", "max_ms", "q1_ms", "q3_ms", "spread",
                "additions_per_second", "additions_per_second_per_thread")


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
        cost = adders.instruction_set_cost(limit["median_ms"], limit_32["median_ms"],
                                           machine.get("adders", {}).get("64", {}).get(limit_32["best_width"]))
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
             + (" ".join(f"{k}={v}" for k, v in machine["openmp_environment"].items()) or "none"), ""]
    lines += adders_lines(machine)
    for name, build in programs.items():
        lines.append(f"- {name}: {build['compiler']}, {build['openmp']}")
    for name, reason, package in skipped:
        lines.append(f"- {name}: skipped, {reason}" + (f" (apt-get install {package})" if package else ""))
    lines.append("")
    return lines


def document(machine, settings, programs, skipped, runs, sweep, warnings, source=None):
    """The JSON document; source is {"commit", "command_line"} of the run."""
    source = source or {}
    return {
        "schema_version": SCHEMA_VERSION,
        "commit": source.get("commit", "unknown"),
        "command_line": source.get("command_line", []),
        "machine": machine,
        "settings": settings,
        "programs": programs,
        "skipped": [{"program": n, "reason": r, "package": p} for n, r, p in skipped],
        "runs": runs,
        "sweep": sweep,
        "warnings": warnings,
    }


def missing_fields(doc):
    """The fields a document lacks, as dotted paths; empty if it is whole."""
    missing = [f for f in DOCUMENT_FIELDS if f not in doc]
    machine = doc.get("machine")
    missing += [f"machine.{f}" for f in MACHINE_FIELDS if not isinstance(machine, dict) or f not in machine]
    programs = doc.get("programs")
    for name, build in (programs.items() if isinstance(programs, dict) else ()):
        missing += [f"programs.{name}.{f}" for f in PROGRAM_FIELDS if not isinstance(build, dict) or f not in build]
    runs = doc.get("runs")
    if "runs" in doc and (not isinstance(runs, list) or not runs):
        missing.append("runs")
    for i, run in enumerate(runs if isinstance(runs, list) else ()):
        if not isinstance(run, dict):
            missing.append(f"runs[{i}]")
            continue
        missing += [f"runs[{i}].{f}" for f in ("team", "threads", "limit", "team_formation", "programs")
                    if f not in run]
        parts = [("team_formation", run.get("team_formation"))]
        for key in ("limit", "limit_32"):
            if key not in run:
                continue
            limit = run[key] if isinstance(run[key], dict) else {}
            widths = limit.get("widths")
            if not isinstance(widths, dict) or not widths:
                missing.append(f"runs[{i}].{key}.widths")
                continue
            if "best_width" not in limit:
                missing.append(f"runs[{i}].{key}.best_width")
            parts += [(f"{key}.widths.{w}", v) for w, v in widths.items()]
        programs = run.get("programs")
        parts += [(f"programs.{n}", p) for n, p in (programs.items() if isinstance(programs, dict) else ())]
        for where, part in parts:
            if not isinstance(part, dict) or not part.get("samples"):
                missing.append(f"runs[{i}].{where}.samples")
                continue
            stats = part.get("stats")
            missing += [f"runs[{i}].{where}.stats.{f}" for f in STATS_FIELDS
                        if not isinstance(stats, dict) or f not in stats]
    return missing


# A time in ms no round of this benchmark comes near either end of: outside
# it, a ratio or a difference of two would overflow or lose all meaning.
LONGEST_MS = 1e12
SHORTEST_MS = 1e-6


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_whole(value, least):
    return isinstance(value, int) and not isinstance(value, bool) and value >= least


def is_text(value, may_be_none=False):
    return isinstance(value, str) or (may_be_none and value is None)


def figure_or_none(value):
    return value is None or (is_number(value) and 0 <= value < 1e9)


# What compare and fleet read of the machine, and what each must be.
MACHINE_SHAPES = (
    ("host", lambda v: is_text(v, True), "text"),
    ("cpu_model", is_text, "text"),
    ("microarchitecture", lambda v: is_text(v, True), "text or null"),
    ("date", is_text, "text"),
    ("logical_cpus", lambda v: is_whole(v, 1), "a count of CPUs"),
    ("usable_cpus", lambda v: v is None or is_whole(v, 1), "a count of CPUs or null"),
    ("block_sum_variants", lambda v: isinstance(v, dict) and all(is_text(x) for x in v.values()),
     "an object of program: variant"),
    ("cpu_governor", lambda v: is_text(v, True), "text or null"),
    ("cpu_boost", lambda v: v is None or isinstance(v, bool), "true, false or null"),
    ("slurm", lambda v: v is None or (isinstance(v, dict) and all(
        is_whole(v.get(k), 0) for k in ("node_cpus", "usable_cpus"))), "an allocation or null"),
)
ROUND_RECORD_FIELDS = ("seconds", "others_runnable", "steal", "cpu_pressure", "clock_ghz", "others_cpu")


def bad_strings(doc):
    """The first text of a document (a key or a value) that is not whole
    Unicode (a lone surrogate from a \\ud800 escape) as "where: what", or
    None. Walked without recursion: the parser has already bounded the depth."""
    stack = [("", doc)]
    while stack:
        where, value = stack.pop()
        items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
        for key, inner in items:
            at = f"{where}.{key}" if isinstance(key, str) else f"{where}[{key}]"
            for text in (key, inner):
                if isinstance(text, str):
                    try:
                        text.encode("utf-8")
                    except UnicodeEncodeError:
                        return f"{at.lstrip('.')}: {text!r} is not text (a lone surrogate)"
            stack.append((at, inner))
    return None


def shape_problem(doc):
    """The first field of a whole document that compare and fleet read but
    that is not of its kind, as "field: what", or None."""
    if problem := bad_strings(doc):
        return problem
    if not is_text(doc["commit"]):
        return f"commit: {doc['commit']!r} is not text"
    m = doc["machine"]
    for field, fits, kind in MACHINE_SHAPES:
        if field in m and not fits(m[field]):
            return f"machine.{field}: {m[field]!r} is not {kind}"
    for i, run in enumerate(doc["runs"]):
        for key in ("limit", "limit_32"):
            limit = run.get(key)
            if key in run and not isinstance(limit, dict):
                return f"runs[{i}].{key}: not an object"
            if limit is None:
                continue
            if not is_text(limit.get("best_width")):
                return f"runs[{i}].{key}.best_width: {limit.get('best_width')!r} is not a width"
            for field in ("fastest_ms", "median_ms"):
                if not is_time(limit.get(field), positive=True):
                    return f"runs[{i}].{key}.{field}: {limit.get(field)!r} is not a time in ms above 0"
        if not isinstance(run["programs"], dict):
            return f"runs[{i}].programs: not an object of program: rounds"
        for name, part in run["programs"].items():
            for field in ("min_ms", "median_ms", "max_ms"):
                if not is_time(part["stats"][field], positive=True):
                    return (f"runs[{i}].programs.{name}.stats.{field}: {part['stats'][field]!r} is not a time in "
                            "ms above 0")
            if not is_whole(part["stats"]["rounds"], 1):
                return f"runs[{i}].programs.{name}.stats.rounds: {part['stats']['rounds']!r} is not a count"
        records = run.get("rounds")
        if records is not None and not isinstance(records, list):
            return f"runs[{i}].rounds: not a list of round records"
        for k, record in enumerate(records or []):
            if not isinstance(record, dict):
                return f"runs[{i}].rounds[{k}]: not a round record"
            for field in ROUND_RECORD_FIELDS:
                # The seconds and the steal are always measured; the rest
                # are null where the system does not show them.
                value = record.get(field, 0.0 if field in ("seconds", "steal") else None)
                if not figure_or_none(value) or (value is None and field in ("seconds", "steal")):
                    return f"runs[{i}].rounds[{k}].{field}: {value!r} is not a figure of 0 or more"
    return None


def is_time(value, positive):
    """Whether a sample is a number of milliseconds: not negative, within
    LONGEST_MS, and at least SHORTEST_MS where positive. (An integer of 400
    digits is compared as it is: converting it to a float would overflow.)"""
    if not is_number(value) or (isinstance(value, float) and not math.isfinite(value)):
        return False
    return value <= LONGEST_MS and (value >= SHORTEST_MS if positive else value >= 0)


def bad_samples(where, values, positive=False):
    if not isinstance(values, list) or not values:
        return f"{where}: not a list of rounds"
    wrong = [v for v in values if not is_time(v, positive)]
    if wrong:
        return f"{where}: {wrong[0]!r} is not a time in ms ({'above 0' if positive else '0 or more'})"
    return None


def first_problem(doc):
    """The first thing in a whole document that compare cannot judge, as
    "field: what", or None: every sample a finite number of milliseconds
    (a limit's and a program's above 0; forming the team may take none), a best
    width among the widths, and as many rounds of every program as of the
    limit it is paired with, round by round."""
    for i, run in enumerate(doc["runs"]):
        if not isinstance(run["team"], (str, int)) or isinstance(run["team"], bool):
            return f"runs[{i}].team: {run['team']!r} is not a team"
        if not isinstance(run["threads"], int) or isinstance(run["threads"], bool) or run["threads"] < 1:
            return f"runs[{i}].threads: {run['threads']!r} is not a team size"
        for key in ("limit", "limit_32"):
            limit = run.get(key)
            if limit is None:
                continue
            if limit.get("best_width") not in limit["widths"]:
                return (f"runs[{i}].{key}.best_width: {limit.get('best_width')!r} is not among the widths "
                        f"({', '.join(limit['widths'])})")
            for width, part in limit["widths"].items():
                if problem := bad_samples(f"runs[{i}].{key}.widths.{width}.samples", part["samples"], positive=True):
                    return problem
        if problem := bad_samples(f"runs[{i}].team_formation.samples", run["team_formation"]["samples"]):
            return problem
        limit_rounds = len(run["limit"]["widths"][run["limit"]["best_width"]]["samples"])
        for name, part in run["programs"].items():
            where = f"runs[{i}].programs.{name}.samples"
            # No program makes its additions in no time at all.
            if problem := bad_samples(where, part["samples"], positive=True):
                return problem
            if len(part["samples"]) != limit_rounds:
                return (f"{where}: {len(part['samples'])} rounds against the limit's {limit_rounds}; each round "
                        "is paired with the limit's of the same round, so they must be as many")
    return None


def upgraded(doc):
    """A version-2 document in version 3's shape: parsum64's variant alone,
    no commit, command line or round records."""
    doc = dict(doc, commit=doc.get("commit", "unknown"), command_line=doc.get("command_line", []))
    m = doc.get("machine")
    if isinstance(m, dict) and "block_sum_variants" not in m and "block_sum_variant" in m:
        doc["machine"] = dict(m, block_sum_variants={"parsum64": m["block_sum_variant"]})
    return doc


def save(doc, path):
    """Writes a document whole; a figure that is not a finite number (NaN,
    an infinity) is a fault of the harness, not something to keep."""
    output.write_whole(path, json.dumps(doc, indent=1, allow_nan=False) + "\n")


def load(path):
    """A saved document; ValueError, naming the file and what is wrong with
    it, if it is not a whole result this harness can read."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read ({e.strerror})") from e
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise ValueError(f"{path}: not JSON, so not a parsum harness result ({e})") from e
    except RecursionError as e:
        raise ValueError(f"{path}: JSON nested deeper than this harness reads, so not a parsum harness "
                         "result") from e
    if not isinstance(doc, dict) or "schema_version" not in doc:
        raise ValueError(f"{path}: not a parsum harness result (no schema version)")
    version = doc["schema_version"]
    readable = " and ".join(str(v) for v in READABLE_VERSIONS)
    if not isinstance(version, int) or isinstance(version, bool):
        raise ValueError(f"{path}: schema_version is {version!r}, not a whole number: not a parsum harness result")
    if version < READABLE_VERSIONS[0]:
        raise ValueError(f"{path}: a result of schema version {version}, older than this harness reads "
                         f"({readable}): measure again with this harness, or compare it with the harness "
                         "of its time")
    if version > SCHEMA_VERSION:
        raise ValueError(f"{path}: a result of schema version {version}, newer than this harness reads "
                         f"({readable}): compare it with a newer harness (update this checkout)")
    if version == 2:
        doc = upgraded(doc)
    missing = missing_fields(doc)
    if missing and version < SCHEMA_VERSION:
        raise ValueError(f"{path}: a result of schema version {version} without {', '.join(missing[:5])} (an "
                         "older harness's, or damaged): measure again with this harness")
    if missing:
        raise ValueError(f"{path}: incomplete result, missing {', '.join(missing[:5])}")
    problem = shape_problem(doc) or first_problem(doc)
    if problem:
        raise ValueError(f"{path}: {problem}")
    return doc
