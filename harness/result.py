"""The result file: what one run of the harness keeps, as a document. Made
here (document), written whole (save), read back and checked (load), and
read through the accessors below by the report, compare and the fleet alike:
the teams, a team's run, the programs, the limit's rounds."""

import json
import math

import disturbance
import output
import samples

SCHEMA_VERSION = 3
# The versions load() reads: version 2 lacks the commit, the command line,
# the rounds' records and parsum32's variant, and compare recomputes all it
# shows from the samples, which both hold alike.
READABLE_VERSIONS = (2, 3)

# Every document holds these, each with the fields listed.
DOCUMENT_FIELDS = ("schema_version", "commit", "command_line", "machine", "settings", "programs", "skipped",
                   "runs", "sweep", "warnings")
MACHINE_FIELDS = ("host", "cpu_model", "vendor", "family", "model", "stepping", "microarchitecture", "clock_ghz",
                  "adders", "logical_cpus", "physical_cores", "threads_per_core", "vector_extensions",
                  "block_sum_variants", "os", "kernel", "openmp_environment", "date")
PROGRAM_FIELDS = ("compiler", "openmp")
STATS_FIELDS = ("rounds", "median_ms", "min_ms", "max_ms", "q1_ms", "q3_ms", "spread",
                "additions_per_second", "additions_per_second_per_thread")


def team_words(team):
    """A team as every table, line and warning names it."""
    return "default team" if team == "default" else f"OMP_NUM_THREADS={team}"


def best_limit(run, key="limit"):
    """A run's limit (key "limit", or "limit_32" for the 32-bit one) at its
    best width: {"samples": its rounds, "stats": their statistics}."""
    return run[key]["widths"][run[key]["best_width"]]


def limit_rounds(run, key="limit"):
    """The rounds of a run's limit at its best width, the ones its median
    comes from and every program's rounds are paired with."""
    return best_limit(run, key)["samples"]


def round_ratios(run, name, key="limit"):
    """limit / time of each of a program's rounds, against its own round's
    limit."""
    return samples.round_ratios(limit_rounds(run, key), run["programs"][name]["samples"])


def headline(run, name, key="limit"):
    """A program's headline figure, limit / time, and its interval
    (samples.headline), from its rounds and its limit's. Derived from the
    rounds at every read, not read from the figure the run stored: the
    rounds are what a result is, and a figure stored beside them could say
    otherwise (a result of an older harness, or edited); the run stores
    this same figure for readers outside the harness."""
    limit = run[key]
    if "widths" not in limit:
        return None, None
    return samples.headline(limit_rounds(run, key), run["programs"][name]["samples"])


# What begins each of a run's failures among its warnings.
FAILED = "FAIL"


def failures(doc):
    """What failed in a result's run, each without its FAIL mark."""
    return [w.removeprefix(f"{FAILED}: ") for w in doc["warnings"] if w.startswith(FAILED)]


def team_of(doc, team):
    return next((r for r in doc["runs"] if r["team"] == team), None)


def teams(docs):
    """Every team of every result, in the order they first appear."""
    found = []
    for doc in docs:
        for run in doc["runs"]:
            if run["team"] not in found:
                found.append(run["team"])
    return found


def program_names(runs):
    """Every program of the given runs (None for a result without the team),
    in the order they first appear."""
    found = []
    for run in runs:
        for name in (run["programs"] if run else []):
            if name not in found:
                found.append(name)
    return found


def document(machine, settings, programs, skipped, runs, sweep, warnings, source=None):
    """The JSON document; source is {"commit" of the programs that ran,
    "checkout": the commit of the checkout they ran in, "command_line"}."""
    source = source or {}
    return {
        "schema_version": SCHEMA_VERSION,
        "commit": source.get("commit", "unknown"),
        "checkout": source.get("checkout", source.get("commit", "unknown")),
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
            if problem := disturbance.record_problem(record):
                return f"runs[{i}].rounds[{k}].{problem}"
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
        paired = len(limit_rounds(run))
        for name, part in run["programs"].items():
            where = f"runs[{i}].programs.{name}.samples"
            # No program makes its additions in no time at all.
            if problem := bad_samples(where, part["samples"], positive=True):
                return problem
            if len(part["samples"]) != paired:
                return (f"{where}: {len(part['samples'])} rounds against the limit's {paired}; each round "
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
    except ValueError as e:
        # Python's parser refuses an integer of thousands of digits, which no
        # figure of a result is.
        raise ValueError(f"{path}: JSON this harness does not read, so not a parsum harness result ({e})") from e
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
