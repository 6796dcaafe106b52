#!/usr/bin/env python3
"""The benchmark harness: builds what it needs, runs parsum64, parsum32,
Clang's parsum64, two reference programs, the peak-rate probe at every
vector width and the team's formation alone, interleaved over rounds, and
reports each against the machine's limit, for the default team and for one
thread.

    harness/run.py [--rounds N] [--sweep] [--json FILE] [--markdown FILE]
    harness/run.py compare BASE.json B.json [...] [--fail-on slower] [--json FILE]
    harness/run.py fleet A.json B.json [C.json ...] [--fail-on outliers] [--markdown FILE]

--sweep adds a scaling sweep over OMP_NUM_THREADS = 1 .. processors, written
as CSV and, with gnuplot, as pictures. A program whose build needs what the
machine lacks is skipped with the package that brings it.

A measurement exits 0 where every program ran and checked out; 1 where a
program printed a wrong total, skipped additions (ran implausibly faster
than the limit), hung or was killed (its FAIL line says which), or what the
harness needs could not be built or run (a line says why); 2 where an option
is wrong or a file it writes cannot be written. compare and fleet exit 1
where --fail-on says so, and 2 where a result cannot be read, an output
cannot be written, or the gate could judge nothing. What they judge is
theirs (compare.outcome, fleet.outcome); this file only writes it out.
"""

import argparse
import math
import os
import platform
import re
import sys
import time

import compare
import disturbance
import fleet
import machine
import output
import plots
import programs
import report
import result
import rounds
import samples
import significance
import words
from progress import Progress, step_weight

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def runnable_without_building(names):
    have = [n for n in names if os.path.exists(programs.path(ROOT, n))]
    skipped = [(n, "not built (run without --no-build)", None) for n in names if n not in have]
    missing = [t for t in ("peak_add_probe", "team_formation", "chosen_variant")
               if not os.path.exists(programs.tool_path(ROOT, t))]
    if "parsum64" not in have or missing:
        raise RuntimeError("--no-build found nothing to run: "
                           + ", ".join((["parsum64"] if "parsum64" not in have else []) + missing)
                           + " not built; run harness/run.py once without --no-build")
    return have, skipped


def characterise(names):
    """{bits: {width: the adders there, or None}} for the 64-bit probe and,
    where parsum32 runs and its probe is built, the 32-bit one."""
    found = {64: {w: programs.characterise(ROOT, w) for w in programs.probe_widths(ROOT)}}
    if "parsum32" in names and programs.has_probe_32(ROOT):
        found[32] = {w: programs.characterise(ROOT, w, 32) for w in programs.probe_widths(ROOT, 32)}
    return found


def probes_of(characterised):
    """[(bits, width, arrangement)]: every width of each probe, each with the
    arrangement of chains its characterisation found fastest."""
    return [(bits, width, a["best_arrangement"] if a else None)
            for bits, widths in characterised.items() for width, a in widths.items()]


def measure_all(args, names, probes, additions):
    """The default team and one thread, each after a warm-up round, then the
    sweep if asked for (the machine warm by then); each run of a program or
    probe makes the given additions. A program that hangs stops the
    measurement: (runs, sweep, swept, what hung or None), with the whole
    rounds measured before it."""
    processors = machine.usable_cpus()
    sweep_threads = list(range(1, processors + 1)) if args.sweep else []
    swept = [n for n in programs.SWEPT if n in names]
    least = args.rounds or rounds.LEAST_ROUNDS
    total = rounds.steps(names, probes, least) * (step_weight(None, processors) + step_weight(1, processors))
    total += sum(rounds.steps(swept, probes[:1], args.sweep_rounds, warm_up=False) * step_weight(n, processors)
                 for n in sweep_threads)
    progress = Progress(total)
    runs, sweep = [], []
    started = time.monotonic()
    try:
        for threads, share in ((None, 0.5), (1, 1.0)):
            # Until the figures settle, the default team may take half the
            # budget, one thread what is left of it.
            count = args.rounds or rounds.Until(rounds.LEAST_ROUNDS, max(rounds.LEAST_ROUNDS, args.max_rounds),
                                                started + share * args.budget)
            run = rounds.measure(ROOT, names, probes, count, threads, progress, additions, hung_s=args.hang_after)
            # A program killed by a signal is not run again.
            names = [n for n in names if n not in run.get("failed", {})]
            if "limit" in run:
                runs.append(run)
            if "stopped" in run:
                return runs, (sweep if args.sweep else None), swept, run["stopped"]
        swept = [n for n in swept if n in names]
        # The sweep probes at the 64-bit width that won on the default team.
        best = [p for p in probes if p[0] == 64 and p[1] == runs[0]["limit"]["best_width"]]
        for n in sweep_threads:
            run = rounds.measure(ROOT, swept, best, args.sweep_rounds, n, progress, additions, warm_up=False,
                                 hung_s=args.hang_after)
            if "limit" in run:
                limit = result.best_limit(run)["stats"]
                # Its limit whole, so that a point is read as a run is; the
                # figures beside it are the plots' and the file's readers'.
                sweep.append({"threads": n, "limit_ms": run["limit"]["median_ms"],
                              "limit_fastest_ms": run["limit"]["fastest_ms"], "limit_q1_ms": limit["q1_ms"],
                              "limit_q3_ms": limit["q3_ms"], "limit": run["limit"], "programs": run["programs"],
                              "rounds": run["rounds"]})
            if "stopped" in run:
                return runs, sweep, swept, run["stopped"]
    finally:
        progress.finish()
    return runs, (sweep if args.sweep else None), swept, None


def benchmark(args, argv):
    names, elsewhere = programs.for_architecture(platform.machine())
    if args.no_build:
        names, skipped = runnable_without_building(names)
    else:
        print("building the programs (output in build/harness-build-<workflow>.log)...", flush=True)
        names, skipped = programs.build(ROOT, names)
    skipped = elsewhere + skipped
    context = programs.built_context(ROOT)
    variants = {"parsum64": context["variant"]}
    if "parsum32" in names and programs.has_probe_32(ROOT):
        variants["parsum32"] = programs.built_context(ROOT, 32)["variant"]
    builds = {n: machine.describe_build(programs.build_tree(ROOT, n)) for n in names}
    if skipped:
        print("skipped: " + "; ".join(f"{n} ({r}" + (f", apt-get install {p})" if p else ")")
                                      for n, r, p in skipped))
    characterised = characterise(names)
    described = machine.describe_machine(variants, characterised=characterised)
    probes = probes_of(characterised)
    widths = [w for bits, w, _ in probes if bits == 64]
    allocation = machine.allocation_note(described.get("slurm"))
    checkout, built = programs.checkout_commit(ROOT), programs.built_commit(ROOT)
    early = ([f"warning: {allocation}"] if allocation else []) + [
        f"warning: {note}" for note in programs.build_notes(checkout, built)]
    # Said before the rounds, then with the report and in the record: every
    # figure is of a smaller team than the node's, or of another build.
    for line in early:
        print(line, file=sys.stderr, flush=True)

    runs, sweep, swept, hung = measure_all(args, names, probes, context["additions_per_run"])

    lines = report.header(described, builds, skipped)
    failures, warnings = [], list(early)
    if hung:
        failures.append(f"{result.FAILED}: {hung}; the rounds measured before it are kept")
    for run in runs:
        failures += [f"{result.FAILED}: {text}" for text in run.get("failed", {}).values()]
    for run in runs:
        lines += report.run_table(run, described)
        failed, notes = report.checks(run)
        failures += failed
        warnings += notes
        cause = disturbance.summary(run["rounds"])
        named = [(f"limit ({run['limit']['best_width']})", result.best_limit(run)["stats"])]
        if "limit_32" in run:
            named.append((f"32-bit limit ({run['limit_32']['best_width']})",
                          result.best_limit(run, "limit_32")["stats"]))
        named += [(n, p["stats"]) for n, p in run["programs"].items()]
        where = result.team_words(run["team"])
        warnings += [f"warning ({where}): {w}" for w in words.noise_warnings(named, cause)]
        warnings += words.settling_lines(run, where)
    lines += warnings + failures
    print("\n".join(lines))

    if sweep:
        failed, notes = report.sweep_checks(sweep)
        failures += failed
        warnings += notes
        swept_lines = report.sweep_table(sweep, swept) + notes + failed
        print("\n".join(swept_lines))
        lines += [""] + swept_lines
        written, note = plots.draw(args.out, sweep, swept, args.sweep_rounds, described["cpu_model"],
                                   described["physical_cores"])
        for path in written:
            print(f"wrote {path}")
        if note:
            print(note)

    settings = {"rounds": args.rounds, "warm_up_rounds": 1,
                "until_settled": None if args.rounds else {
                    "least": rounds.LEAST_ROUNDS, "most": max(rounds.LEAST_ROUNDS, args.max_rounds),
                    "budget_s": args.budget, "within": samples.SETTLED, "confidence": samples.CONFIDENCE},
                "sweep_rounds": args.sweep_rounds if args.sweep else None,
                "widths": widths, "probes": [{"bits": b, "width": w, "arrangement": a} for b, w, a in probes]}
    source = {"commit": built or checkout, "checkout": checkout,
              "command_line": [os.path.relpath(sys.argv[0])] + list(argv)}
    doc = result.document(described, settings, builds, skipped, runs, sweep, warnings + failures, source)
    if args.json:
        result.save(doc, args.json)
        print(f"wrote {args.json}")
    if args.markdown:
        output.write_whole(args.markdown, "\n".join(lines) + "\n")
        print(f"wrote {args.markdown}")
    return 1 if failures else 0


def labels_of(paths):
    """Each result's label: its file's name without .json, or where two
    share that name (node1/result.json, node2/result.json), the path as
    given; never two alike."""
    stems = [os.path.splitext(os.path.basename(p))[0] for p in paths]
    labels = [p if stems.count(stem) > 1 else stem for p, stem in zip(paths, stems)]
    # One file given twice: its second and later labels say which they are.
    return [label if labels[:i].count(label) == 0 else f"{label} ({labels[:i].count(label) + 1})"
            for i, label in enumerate(labels)]


def load_all(paths):
    """(the results, their labels); (None, None) after a line on standard
    error that names the file and what it cannot read."""
    try:
        return [result.load(path) for path in paths], labels_of(paths)
    except ValueError as e:
        print(f"harness: {e}", file=sys.stderr)
        return None, None


def written(found, paths):
    """Writes an outcome of compare or the fleet out: each file asked for
    (paths: {"markdown" / "csv" / "json": a path or None}) whole, then its
    lines and where each file went to standard output. Its status, or 2
    with one line on standard error where any of it cannot be written."""
    texts = {"markdown": "\n".join(found["lines"]) + "\n", "csv": found["csv"], "json": found["json"]}
    files = {path: texts[kind] for kind, path in paths.items() if path}
    try:
        for path, text in files.items():
            output.write_whole(path, text)
        output.emit("\n".join(found["lines"] + [f"wrote {path}" for path in files]) + "\n")
    except output.Unwritable as e:
        print(f"harness: {e}", file=sys.stderr)
        return 2
    return found["status"]


def compare_results(args):
    """0, or 1 where a program's limit / time goes the way --fail-on says,
    or 2 where a result cannot be read, the output cannot be written, or the
    gate could judge nothing."""
    docs, labels = load_all(args.results)
    if docs is None:
        return 2
    found = compare.outcome(docs, labels, args.results, args.fail_on, args.threshold, args.only, args.team)
    return written(found, {"markdown": args.markdown, "csv": args.csv, "json": args.json})


def fleet_results(args):
    """0, or 1 where a machine is flagged the way --fail-on says, or 2 where
    a result cannot be read, the output cannot be written, or the gate could
    judge nothing."""
    docs, labels = load_all(args.results)
    if docs is None:
        return 2
    found = fleet.outcome(docs, labels, args.results, args.fail_on)
    return written(found, {"markdown": args.markdown, "csv": args.csv, "json": args.json})


def project_version():
    """The version in CMakeLists.txt, and the commit where not at its tag."""
    version = "unknown"
    try:
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            found = re.search(r"project\(parsum VERSION ([0-9.]+)", f.read())
        version = found.group(1) if found else version
    except OSError:
        pass
    at = programs.checkout_commit(ROOT)
    return version if at in ("unknown", f"v{version}") else f"{version} ({at})"


DESCRIPTION = """Runs parsum64, parsum32, Clang's parsum64 and two reference programs, interleaved over
rounds with the machine's limit (a probe of its peak vector addition rate, 64-bit and 32-bit) and
the forming of the team alone, on the default team and on one thread; reports each against the
limit, and fails on a wrong total or a program that skips additions. It builds what it needs
first (a program whose build needs what the machine lacks is skipped, with the Debian package
that brings it).

  harness/run.py [options]                        measure this machine
  harness/run.py compare BASE.json B.json [...]   compare runs of one machine with the first
  harness/run.py fleet A.json B.json [...]        a fleet of machines, one result each"""


def writable(path):
    """Whether a file can be written at path, checked before a long run."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        return f"{path} is a folder"
    if not os.path.isdir(folder):
        return f"{folder} does not exist"
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        return f"{path} cannot be written"
    return None


def same_file(a, b):
    """Whether two paths name one file (either may not exist yet)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


GATES = ("slower", "faster", "either")


def parsers_of_results(subparsers):
    compare_parser = subparsers.add_parser(
        "compare",
        help="compare runs of one machine (--json files), the first the base",
        description="Compare saved results (--json files) of one machine: each against the first, judged by an "
                    "exact Mann-Whitney U test in ms and in limit / time, with the size of each change and its "
                    "interval; a cell is judged only with "
                    f"{significance.FEWEST_ROUNDS} rounds or more a side (--rounds), and against a team of the "
                    "base's size. Exits 1 where --fail-on says so, 2 where a result cannot be read, an output "
                    "cannot be written, or the gate could judge nothing.")
    compare_parser.add_argument("results", nargs="+", metavar="RESULT.json")
    compare_parser.add_argument("--markdown", metavar="FILE", help="also write the tables as Markdown")
    compare_parser.add_argument("--json", metavar="FILE", help="also write every judged cell as JSON")
    compare_parser.add_argument("--csv", metavar="FILE", help="also write every cell as CSV, a row each")
    compare_parser.add_argument("--fail-on", choices=GATES,
                                help="exit 1 where any program's limit / time is judged slower, faster or either")
    compare_parser.add_argument("--threshold", type=float, metavar="PERCENT",
                                help="with --fail-on: only changes beyond this many percent fail")
    compare_parser.add_argument("--only", nargs="+", metavar="PROGRAM",
                                help="with --fail-on: judge only these programs (as the tables name them)")
    compare_parser.add_argument("--team", metavar="TEAM",
                                help="with --fail-on: judge only this team (default, or a number of threads)")
    fleet_parser = subparsers.add_parser(
        "fleet",
        help="one table per kind of machine, a row a result (--json files of many machines)",
        description="Line up the results of many machines (--json files, one a machine): for each team, one "
                    "table per kind of machine (CPU, block sum variant, team size), with the machines that lie far "
                    "from those like them flagged. Exits 1 where --fail-on says so, 2 where a result cannot be read, an output "
                    "cannot be written, or the gate could judge nothing (no kind of 3 machines or more).")
    fleet_parser.add_argument("results", nargs="+", metavar="RESULT.json")
    fleet_parser.add_argument("--markdown", metavar="FILE", help="also write the tables as Markdown")
    fleet_parser.add_argument("--json", metavar="FILE",
                              help="also write one row a machine and figure as JSON (value, group median, verdict, "
                                   "disturbed or not)")
    fleet_parser.add_argument("--csv", metavar="FILE", help="also write those rows as CSV")
    fleet_parser.add_argument("--fail-on", choices=fleet.FAIL_ON,
                              help="exit 1 where a machine lies far from those like it (outliers), where one was "
                                   "named as disturbed and is to be measured again (disturbed), or either")
    return {"compare": compare_parser, "fleet": fleet_parser}


def measurement_parser():
    """The parser of a measurement's options, and of the commands beside it:
    (parser, {command: its parser})."""
    parser = argparse.ArgumentParser(description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"parsum harness {project_version()}")
    parser.add_argument("--rounds", type=int,
                        help=f"exactly this many rounds per program and team (default: at least "
                             f"{rounds.LEAST_ROUNDS}, then more until every program's limit / time has its "
                             f"{100 * samples.CONFIDENCE:g}%% interval within ±{100 * samples.SETTLED:g}%% of it, "
                             "or the budget is spent)")
    parser.add_argument("--max-rounds", type=int, default=rounds.MOST_ROUNDS, metavar="N",
                        help=f"without --rounds: at most this many rounds a team (default {rounds.MOST_ROUNDS})")
    parser.add_argument("--budget", type=float, default=rounds.BUDGET_S, metavar="SECONDS",
                        help=f"without --rounds: no round begins after this long of measuring, the default team "
                             f"taking at most half of it (default {rounds.BUDGET_S})")
    parser.add_argument("--sweep", action="store_true", help="also sweep OMP_NUM_THREADS = 1 .. processors")
    parser.add_argument("--sweep-rounds", type=int, default=5, help="rounds per team size of the sweep (default 5)")
    default_out = os.path.join(ROOT, "harness", "results")
    parser.add_argument("--out", default=default_out, metavar="FOLDER",
                        help=f"where the sweep's CSV and pictures go (default {os.path.relpath(default_out)})")
    parser.add_argument("--json", metavar="FILE", help="save every sample, the statistics and the machine")
    parser.add_argument("--markdown", metavar="FILE", help="save the tables as Markdown")
    parser.add_argument("--no-build", action="store_true", help="run what is built, build nothing")
    parser.add_argument("--hang-after", type=float, default=programs.HUNG_S, metavar="SECONDS",
                        help=f"a timed run of the rounds longer than this has hung: it is stopped, and the "
                             f"rounds before it are reported and saved (default {programs.HUNG_S:g}; the "
                             f"machine's characterisation keeps that default)")
    subparsers = parsers_of_results(parser.add_subparsers(dest="command", title="commands",
                                                          metavar="{compare,fleet}"))
    return parser, subparsers


def option_named(text):
    """The long option of a measurement that text names, as its parser reads
    it (a unique prefix names the option, "--jso" --json), with any value
    after "=" left off; None where it names none or more than one."""
    parser, _ = measurement_parser()
    name = text.split("=", 1)[0]
    options = [o for action in parser._actions for o in action.option_strings if o.startswith("--")]
    if name in options:
        return name
    found = [o for o in options if o.startswith(name)] if name.startswith("--") and len(name) > 2 else []
    return found[0] if len(found) == 1 else None


def main(argv):
    parser, subparsers = measurement_parser()
    args = parser.parse_args(argv)
    if args.command:
        before = argv[:argv.index(args.command)]
        if any(a.startswith("-") for a in before):
            parser.error(f"{' '.join(before)}: options of a measurement, given before {args.command}, where they "
                         f"do nothing; give {args.command}'s own after it (harness/run.py {args.command} --help)")
        sub = subparsers[args.command]
        if len(args.results) < 2:
            sub.error(f"{args.command} needs two results or more")
        for option in ("markdown", "json", "csv"):
            path = getattr(args, option, None)
            if path and writable(path):
                sub.error(f"--{option}: {writable(path)}")
            if path and any(same_file(path, result) for result in args.results):
                sub.error(f"--{option}: {path} is one of the results; writing it would overwrite that result")
        if args.command == "compare":
            for option in ("threshold", "only", "team"):
                if getattr(args, option) is not None and not args.fail_on:
                    sub.error(f"--{option}: only with --fail-on")
            if args.threshold is not None and not (args.threshold >= 0 and math.isfinite(args.threshold)):
                sub.error(f"--threshold: {args.threshold:g} is not a percentage of 0 or more")
            return compare_results(args)
        return fleet_results(args)
    for option in ("rounds", "sweep_rounds", "max_rounds"):
        if getattr(args, option) is not None and getattr(args, option) < 1:
            parser.error(f"--{option.replace('_', '-')}: rounds must be at least 1, not {getattr(args, option)}")
    if not (args.budget >= 0 and math.isfinite(args.budget)):
        parser.error(f"--budget: {args.budget:g} is not a time in seconds of 0 or more")
    if not (args.hang_after > 0 and math.isfinite(args.hang_after)):
        parser.error(f"--hang-after: {args.hang_after:g} is not a time in seconds above 0")
    for option in ("json", "markdown"):
        path = getattr(args, option)
        if path and writable(path):
            parser.error(f"--{option}: {writable(path)}")
    if args.sweep:
        try:
            os.makedirs(args.out, exist_ok=True)
        except OSError as e:
            parser.error(f"--out: {args.out} cannot be made ({e.strerror})")
        if not os.access(args.out, os.W_OK):
            parser.error(f"--out: {args.out} cannot be written")
    return benchmark(args, argv)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except programs.WrongResult as e:
        sys.exit(f"FAIL: {e}")
    except output.Unwritable as e:
        print(f"harness: {e}", file=sys.stderr)
        sys.exit(2)
    except BrokenPipeError:
        # The reader has stopped reading: nothing to say to it.
        output.reader_gone()
        sys.exit(0)
    except (RuntimeError, ValueError, OSError) as e:
        sys.exit(f"harness: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
