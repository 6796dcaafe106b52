#!/usr/bin/env python3
"""The benchmark harness: builds what it needs, then runs parsum64, parsum32,
the two reference programs and the peak-rate probe interleaved over several
rounds, and prints the medians against the machine's limit.

    bench/run.py [--rounds N] [--sweep] [--out DIR]

--sweep adds a scaling sweep over OMP_NUM_THREADS = 1 .. processors, written
as CSV and plotted as PNG (with gnuplot). The table is printed for
the default team and for a team of one. Exits non-zero if any program prints
a wrong total or runs implausibly faster than the limit.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOTAL = "-5340232226128654848"
# Faster than the limit by this much means additions are being skipped.
TOO_FAST = 1.5
# Runs this short are only a few clock ticks long; ratios are coarse.
FEW_TICKS_MS = 20

PROGRAMS = {
    "parsum64": "build/release/parsum64",
    "parsum32": "build/release-x86/parsum32",
    "parsum64 (Clang, libomp)": "build/clang-release/parsum64",
    "reference -O2": "build/bench/reference_o2",
    "reference -O3 -march=native": "build/bench/reference_native",
}
PROBE = "build/bench/peak_add_probe"


BUILDS = {
    "release": ["parsum64"],
    "release-x86": ["parsum32"],
    "clang-release": ["parsum64"],
    "bench": ["peak_add_probe", "reference_o2", "reference_native", "chosen_variant"],
}


def build():
    for preset, targets in BUILDS.items():
        subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", preset, "--parallel", str(os.cpu_count()),
                        "--target", *targets], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def run(path, threads=None):
    """One run; returns its elapsed milliseconds. Exits on a wrong total."""
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([os.path.join(ROOT, path)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, env=env, timeout=600)
    m = re.fullmatch(r"(-?\d+) (-?\d+)\n", out.stdout)
    if out.returncode != 0 or m is None or m.group(1) != TOTAL:
        sys.exit(f"FAIL: {path} printed {out.stdout!r} (exit {out.returncode}); expected total {TOTAL}")
    return int(m.group(2))


def run_probe(threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([os.path.join(ROOT, PROBE)], capture_output=True, text=True,
                         env=env, timeout=600, check=True)
    ms, isa = out.stdout.split()
    return int(ms), isa


def chosen_variant():
    out = subprocess.run([os.path.join(ROOT, "build/bench/chosen_variant")],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def medians(rounds, threads=None, names=PROGRAMS):
    """Interleaved rounds: every program once per round, the probe first."""
    times = {name: [] for name in names}
    limit = []
    isa = None
    for _ in range(rounds):
        ms, isa = run_probe(threads)
        limit.append(ms)
        for name in names:
            times[name].append(run(PROGRAMS[name], threads))
    return statistics.median(limit), isa, {n: statistics.median(t) for n, t in times.items()}


def ratio(limit, time):
    return limit / time if time > 0 else float("inf")


def table(rounds, threads=None):
    limit, isa, med = medians(rounds, threads)
    team = (f"default team ({os.cpu_count()} processors, OMP_NUM_THREADS="
            f"{os.environ.get('OMP_NUM_THREADS', 'unset')})" if threads is None
            else f"OMP_NUM_THREADS={threads}")
    print(f"{team}, {rounds} rounds, medians")
    print(f"parsum's block sum variant: {chosen_variant()}; probe: {isa}")
    print()
    print(f"| {'program':<28} | {'median ms':>9} | {'limit / time':>12} |")
    print(f"|{'-' * 30}|{'-' * 11}|{'-' * 14}|")
    print(f"| {'limit (peak-rate probe)':<28} | {limit:>9g} | {1:>12.2f} |")
    for name, t in med.items():
        print(f"| {name:<28} | {t:>9g} | {ratio(limit, t):>12.2f} |")
    print()
    print(f"parsum32 / parsum64 time: {med['parsum32'] / med['parsum64']:.3f}")
    notes = check(limit, med)
    for note in notes:
        print(note)
    return notes


def check(limit, med, where=""):
    notes = []
    if limit < FEW_TICKS_MS or min(med.values()) < FEW_TICKS_MS:
        notes.append(f"note{where}: runs last only a few clock ticks (1 ms each); ratios are coarse")
    for name, t in med.items():
        if ratio(limit, t) > TOO_FAST:
            notes.append(f"FAIL{where}: {name} ran {ratio(limit, t):.2f}x faster than the limit: "
                         "additions are being skipped")
    return notes


def sweep(rounds, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    csv_path = os.path.join(out_dir, "scaling.csv")
    failures = []
    with open(csv_path, "w") as csv:
        csv.write("threads,limit_ms,parsum64_ms,parsum32_ms\n")
        for threads in range(1, os.cpu_count() + 1):
            limit, _, med = medians(rounds, threads, names=("parsum64", "parsum32"))
            csv.write(f"{threads},{limit:g},{med['parsum64']:g},{med['parsum32']:g}\n")
            print(f"threads {threads:>3}: limit {limit:g} ms, parsum64 {med['parsum64']:g} ms, "
                  f"parsum32 {med['parsum32']:g} ms")
            failures += [n for n in check(limit, med, f" at {threads} threads") if n.startswith("FAIL")]
    print(f"wrote {csv_path}")
    if shutil.which("gnuplot"):
        png = os.path.join(out_dir, "scaling.png")
        script = f"""
set terminal pngcairo size 900,560 noenhanced
set output '{png}'
set datafile separator ','
set title 'parsum: time against team size (medians of {rounds} rounds)'
set xlabel 'team size (OMP_NUM_THREADS)'
set ylabel 'time, ms (log scale)'
set logscale y
set key top right
set grid
plot '{csv_path}' every ::1 using 1:2 with linespoints lw 2 title 'limit (peak-rate probe)', \\
     '' every ::1 using 1:3 with linespoints title 'parsum64', \\
     '' every ::1 using 1:4 with linespoints title 'parsum32'
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        print(f"wrote {png}")
    else:
        print("gnuplot not found: no plot (apt-get install gnuplot-nox)")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sweep", action="store_true", help="also sweep OMP_NUM_THREADS")
    parser.add_argument("--sweep-rounds", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()
    if not args.no_build:
        build()
    notes = table(args.rounds)
    print()
    notes += table(args.rounds, threads=1)
    failures = [n for n in notes if n.startswith("FAIL")]
    if args.sweep:
        print()
        failures += sweep(args.sweep_rounds, args.out)
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
