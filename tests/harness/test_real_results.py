"""compare and the fleet on results this machine measured (real_results):
what one run of a build differs from the next must not read as a change,
nor the spread of a healthy fleet as an outlier, while a real slowdown and
a plainly slow node are still named."""

import json
import os
import random
import subprocess
import sys

import pytest

import fake_tree
import fleet
import real_results
import result

RUN = os.path.join(fake_tree.ROOT, "harness", "run.py")


def compare(*paths_and_options):
    return subprocess.run([sys.executable, RUN, "compare", *paths_and_options], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


def test_two_runs_of_one_build_pass_the_gate_both_ways():
    # Their default teams' rounds differ by what the whole milliseconds of
    # each run read, which no count of rounds removes.
    for first, second in ((real_results.RUN_A, real_results.RUN_B), (real_results.RUN_B, real_results.RUN_A)):
        done = compare(first, second, "--fail-on", "either")
        assert done.returncode == 0, done.stdout + done.stderr
        assert "FAIL" not in done.stdout


def test_a_program_3_percent_slower_fails_the_gate(tmp_path):
    slower = tmp_path / "slower.json"
    result.save(real_results.slowed_program(result.load(real_results.QUIET), "parsum32", 1.03), slower)
    done = compare(real_results.QUIET, str(slower), "--fail-on", "slower", "--json", str(tmp_path / "cells.json"))
    assert done.returncode == 1, done.stdout
    failed = [(c["team"], c["program"]) for c in json.loads((tmp_path / "cells.json").read_text())["cells"]
              if c.get("failed")]
    assert ("1", "parsum32") in failed and all(program == "parsum32" for _, program in failed)


@pytest.mark.parametrize("path", [real_results.QUIET, real_results.LOADED], ids=["quiet", "loaded"])
def test_a_healthy_fleet_of_300_flags_almost_none(path):
    base = real_results.load(path)
    flagged = 0
    for draw in range(10):
        rng = random.Random(draw)
        docs = [real_results.scaled(base, rng, f"node{i:03}") for i in range(300)]
        found = fleet.judged_fleet(docs, [d["machine"]["host"] for d in docs])
        flagged += len(found["outliers"])
    assert flagged <= 3


@pytest.mark.parametrize("slowed", [
    # One thread 34 % slower on a node whose one-thread limit agrees with
    # the others' within 1 %, while the default teams spread 10 %.
    {1: 1.34},
    # Twice the others' limit, in either team.
    {1: 2.0},
    {"default": 2.0},
], ids=["one-thread-1.34", "one-thread-2x", "default-2x"])
@pytest.mark.parametrize("nodes_n", [3, 4])
def test_a_plainly_slow_node_among_a_few_real_ones_is_flagged(nodes_n, slowed):
    base = real_results.load(real_results.QUIET)
    for draw in range(4):
        rng = random.Random(draw)
        docs = [real_results.scaled(base, rng, f"n{i}", team_spread=0.0, program_spread=0.0,
                                    slowed={1: rng.uniform(0.995, 1.005), "default": rng.uniform(0.95, 1.05)})
                for i in range(nodes_n - 1)]
        docs.append(real_results.scaled(base, rng, "slow", team_spread=0.0, program_spread=0.0, slowed=slowed))
        found = fleet.judged_fleet(docs, [d["machine"]["host"] for d in docs])
        assert found["outliers"] == ["slow"], (draw, found["outliers"])
