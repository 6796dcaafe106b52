#!/usr/bin/env python3
"""What compare and the fleet can see: the smallest change each names in 9
of 10 tries, and how often each names a change where there is none, on
results simulated as a run measures them. Run by hand (minutes); the
tables go to docs/harness.md.

compare: results.measured_pair, a program at about 50 ms (at its usual 0.90
to 1.05 of a 50 ms limit) in whole milliseconds, each round slowed by
|N(0, 1 %)| for the limit and the program of that round alike, and each
figure of each round 0.5 % of its own. A change is named where compare's
cell says "slower" (in ms, and in limit / time); a healthy pair is named
where it says either. Then the same with what differs from one run to the
next: each run's state of the machine (where its team landed, what the host
did that minute) makes all of it, limit and program alike, N(1, 2 %) as
fast, at 50 ms and at the default team's 11 ms of quiet rounds (0.2 % each),
so that only whole milliseconds carry the run into limit / time.

fleet: the model of tests/harness/test_fleet.py (a limit of 50 ms on the
default team of 15 threads and 350 ms on one thread, five programs, nine
rounds a machine, a machine's speed 3 % normal shared by its limit and
programs, each program 1 % of its own, every round 1 %), the last machine
slowed: its programs (a machine mis-configured, its hardware healthy), or
all of it, its limit too. It is found where the fleet names it.

    tests/harness/benchmark_verdicts.py [--tries N]
"""

import argparse
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "harness"), HERE]

import compare  # noqa: E402
import results  # noqa: E402
import test_fleet  # noqa: E402

CHANGES = (0.5, 1, 1.5, 2, 3, 4, 5, 7, 10, 15, 20, 30)


def compare_named(rng, rounds, change, tries, **run):
    """How often a change of change percent is named slower (ms, limit /
    time), and how often named either way (ms, limit / time). run: the
    limit, the run-to-run spread and the rounds' noise (results.measured_pair)."""
    slower, either = [0, 0], [0, 0]
    for _ in range(tries):
        base, after = results.measured_pair(rng, rounds, 1 + change / 100, **run)
        c = compare.cell(base["runs"][0], after["runs"][0], "parsum64")
        for k, judgement in enumerate((c["ms"], c["limit_over_time"])):
            slower[k] += judgement["verdict"] == "slower"
            either[k] += judgement["verdict"] in ("slower", "faster")
    return [v / tries for v in slower], [v / tries for v in either]


def fleet_found(rng, machines, tries, **slowed):
    """(how often the last machine is named, how often another one is)."""
    found = other = 0
    for _ in range(tries):
        named = test_fleet.flagged_machines(test_fleet.simulated(rng, machines, **slowed))
        found += f"m{machines - 1}" in named
        other += bool(named - {f"m{machines - 1}"})
    return found / tries, other / tries


def smallest(rate_at, at_least=0.9):
    """The smallest of CHANGES whose rate reaches at_least, with the rate."""
    for change in CHANGES:
        rate = rate_at(change)
        if rate >= at_least:
            return f"{change:g} % ({rate:.0%})"
    return f"beyond {CHANGES[-1]} %"


def compare_table(rng, tries, settings):
    """One row a setting, (rounds a side, what measured_pair takes)."""
    print("| rounds a side | limit | run to run | in ms | in limit / time | healthy named (ms, limit / time) |")
    print("|---:|---:|---:|---:|---:|---:|")
    for rounds, run in settings:
        cells = {}

        def rate(change, figure):
            if change not in cells:
                cells[change] = compare_named(rng, rounds, change, tries, **run)[0]
            return cells[change][figure]
        healthy = compare_named(rng, rounds, 0, 4 * tries, **run)[1]
        print(f"| {rounds} | {run.get('limit_ms', 50)} ms | {run.get('run_spread', 0):.0%} | "
              f"{smallest(lambda c: rate(c, 0))} | {smallest(lambda c: rate(c, 1))} | "
              f"{healthy[0]:.1%}, {healthy[1]:.1%} |")
    print()


def main(tries):
    rng = random.Random(45)
    print("compare, a program's rounds against the base's: the smallest change named slower in 9 of 10 pairs, "
          "and healthy pairs named")
    compare_table(rng, tries, [(rounds, {}) for rounds in (9, 20, 50)])
    print("the same, each run as fast as its state of the machine, N(1, 2 %)")
    compare_table(rng, tries, [(rounds, {"run_spread": 0.02}) for rounds in (9, 20, 50)]
                  + [(60, {"run_spread": 0.02, "limit_ms": 11, "round_noise": 0.002})])
    print("fleet: the smallest slowdown of one machine found in 9 of 10 fleets, and healthy fleets that name one")
    print("| machines | its programs slower | the whole machine slower | healthy fleets naming one |")
    print("|---:|---:|---:|---:|")
    for machines in (4, 8, 64):
        fleets = max(10, tries if machines < 64 else tries // 4)
        programs = smallest(lambda c: fleet_found(rng, machines, fleets, slow_programs=1 + c / 100)[0])
        whole = smallest(lambda c: fleet_found(rng, machines, fleets, slow_machine=1 + c / 100)[0])
        healthy = fleet_found(rng, machines, 4 * fleets)[1]
        print(f"| {machines} | {programs} | {whole} | {healthy:.1%} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tries", type=int, default=200, help="pairs or fleets a figure (default 200)")
    main(parser.parse_args().tries)
