#!/usr/bin/env python3
"""How long compare's statistics take on many rounds a side: the p-value,
the Hodges-Lehmann shift and its interval, as one cell of compare computes
them, for whole milliseconds (ties) and for ratios; then the whole compare
command on two saved results. The reference, in the same invocation, is the
same cell by listing every difference, at the sizes where that still runs:
the figures to quote there are the ratios.

    tests/harness/benchmark_compare_scale.py [ROUNDS ...]   (default 3000 10000 1000000)
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))

import result  # noqa: E402
import significance  # noqa: E402

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness", "run.py")

LISTED_AT_MOST = 3000  # a side, beyond which the reference takes minutes


def cell(a, b):
    started = time.perf_counter()
    _, p = significance.mann_whitney(a, b)
    estimate, interval = significance.shift(a, b)
    return time.perf_counter() - started, (p, estimate, interval)


def listed_cell(a, b):
    """The same cell with every difference listed and sorted."""
    started = time.perf_counter()
    _, p = significance.mann_whitney(a, b)
    middle = statistics.median(a)
    differences = sorted(y - x for x in a for y in b)
    k = significance.interval_rank(len(a), len(b))
    estimate = 100 * statistics.median(differences) / middle
    interval = (100 * differences[k - 1] / middle, 100 * differences[-k] / middle) if k else None
    return time.perf_counter() - started, (p, estimate, interval)


# Rounds as compare meets them: whole milliseconds as the programs print
# them; limit / time, a ratio of two of them; and, the slowest case, ratios
# that are all distinct. b is the slower by about 1 %.
KINDS = {
    "whole ms": lambda draw, slower: draw.randint(95, 110) + slower,
    "limit / time": lambda draw, slower: draw.randint(95, 110) / (draw.randint(95, 110) + slower),
    "distinct ratios": lambda draw, slower: 1 + slower / 100 + draw.random() / 10,
}


def main(sizes):
    draw = random.Random(38)
    for n in sizes:
        for kind in KINDS:
            a, b = [KINDS[kind](draw, 0) for _ in range(n)], [KINDS[kind](draw, 1) for _ in range(n)]
            seconds, found = cell(a, b)
            line = f"{n} rounds a side, {kind}: {seconds:.2f} s"
            if n <= LISTED_AT_MOST:
                listed_seconds, listed = listed_cell(a, b)
                line += (f"; listing every difference {listed_seconds:.2f} s, ratio {seconds / listed_seconds:.3f}, "
                         f"{'the same figures' if found == listed else f'DIFFERENT: {found} against {listed}'}")
            print(line, flush=True)


def whole_compare(n, folder):
    """The compare command on two saved results of n rounds a side (the
    limit and parsum64, on the default team and one thread): its seconds."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import results
    import rounds
    draw = random.Random(n)
    paths = []
    for name, slower in (("base", 0), ("other", 1)):
        doc = results.document([draw.randint(95, 110) + slower for _ in range(n)],
                               [draw.randint(395, 410) + slower for _ in range(n)],
                               limit=[draw.randint(90, 100) for _ in range(n)])
        # One thread's limit in whole ms too, as the probe prints it.
        one = doc["runs"][1]
        doc["runs"][1] = rounds.summarize_run(1, 1, {"avx2": [draw.randint(390, 400) for _ in range(n)]},
                                              [0] * n, {"parsum64": one["programs"]["parsum64"]["samples"]},
                                              additions=results.ADDITIONS)
        paths.append(os.path.join(folder, f"{name}.json"))
        result.save(doc, paths[-1])
    started = time.perf_counter()
    done = subprocess.run([sys.executable, RUN, "compare", *paths], capture_output=True, text=True)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"compare failed: {done.stderr}")
    return seconds


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [3000, 10000, 1000000]
    main(sizes)
    with tempfile.TemporaryDirectory() as folder:
        for n in sizes:
            print(f"compare of two results of {n} rounds a side: {whole_compare(n, folder):.2f} s", flush=True)
