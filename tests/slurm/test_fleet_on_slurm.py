"""The harness on a Slurm cluster of four local nodes, as an operator runs
it: the recipe that gives each task one CPU, named by the harness with its
fix; the shipped batch script, one result a node over all its CPUs, a node
with fewer CPUs in a group of its own, and a node slowed by a load on its
CPUs named in the fleet and in the exit status."""

import os
import subprocess
import sys
import time

import pytest

import cluster
import result
import samples
from conftest import ROOT

RUN = os.path.join(ROOT, "harness", "run.py")
SCRIPT = os.path.join(ROOT, "harness", "slurm-fleet.sh")
# Bounds on a job that hangs, far above what a job takes.
JOB_S = 900


def test_the_layout_gives_each_node_cpus_of_its_own_and_one_node_fewer():
    cores = [[c] for c in range(15)]
    assert cluster.layout(cores) == ([[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11], [12, 13]], False)
    assert cluster.layout([[0, 8], [1, 9], [2, 10], [3, 11], [4, 12], [5, 13], [6, 14], [7, 15]])[0] == [
        [0, 1, 8, 9], [2, 3, 10, 11], [4, 5, 12, 13], [6, 14]]
    assert cluster.layout([[c] for c in range(5)]) == ([[0], [1], [2], [3]], False)
    assert cluster.layout([[0], [1]]) == ([[0], [1], [0], [1]], True)


def results_of(folder):
    return {os.path.splitext(n)[0]: result.load(os.path.join(folder, n))
            for n in sorted(os.listdir(folder)) if n.endswith(".json")}


def test_a_step_without_the_nodes_cpus_is_named_with_the_fix(slurm, tmp_path):
    sizes = {name: len(cpus) for name, cpus in zip(cluster.NODES, slurm.nodes)}
    if max(sizes.values()) == 1:
        pytest.skip("every node has one CPU here, so a step of one CPU sees its whole node")
    # The recipe as it was: one task a node, --exclusive, no --cpus-per-task.
    seen = subprocess.run(["srun", "--nodes=4", "--ntasks-per-node=1", "--exclusive", "sh", "-c",
                           'echo "$SLURMD_NODENAME $(nproc)"'], capture_output=True, text=True, env=slurm.env,
                          timeout=JOB_S, cwd=ROOT)
    assert seen.returncode == 0, seen.stderr
    assert sorted(seen.stdout.split("\n")[:-1]) == [f"{n} 1" for n in cluster.NODES]
    done = subprocess.run(["srun", "--nodes=4", "--ntasks-per-node=1", "--exclusive", "sh", "-c",
                           f'"$0" --no-build --rounds 1 --json "$1/$SLURMD_NODENAME.json" 2>"$1/$SLURMD_NODENAME.err"',
                           RUN, str(tmp_path)], capture_output=True, text=True, env=slurm.env, timeout=JOB_S,
                          cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    found = results_of(tmp_path)
    assert sorted(found) == list(cluster.NODES)
    for name, doc in found.items():
        said = f"this run may use 1 of the {sizes[name]} CPUs Slurm gave the node: add --cpus-per-task={sizes[name]}"
        assert doc["runs"][0]["threads"] == 1
        assert doc["machine"]["slurm"]["node"] == name and doc["machine"]["slurm"]["node_cpus"] == sizes[name]
        if sizes[name] > 1:
            assert f"warning: {said}" in doc["warnings"]
            # Said before the rounds, where the job's log shows it first.
            assert (tmp_path / f"{name}.err").read_text().splitlines()[0] == f"warning: {said}"
        else:
            assert not any("Slurm gave" in w for w in doc["warnings"])
    fleet = subprocess.run([sys.executable, RUN, "fleet", *(str(tmp_path / f"{n}.json") for n in found)],
                           capture_output=True, text=True)
    assert "n1: this run may use 1 of the" in fleet.stdout


def busy(cpus, seconds):
    """A bounded competing load: one busy loop on each of cpus."""
    loop = f"import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end: pass\n"
    return [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", loop],
                             preexec_fn=cluster.die_with_parent) for cpu in cpus]


def test_the_batch_script_measures_every_node_and_names_a_slowed_one(slurm, tmp_path):
    # Where the nodes share CPUs, a load on one would slow another: the
    # script is run without it, and only its results are checked.
    out = tmp_path / "results"
    loaded = cluster.NODES[1]
    load = [] if slurm.shared else busy(slurm.nodes[1], JOB_S)
    try:
        started = time.monotonic()
        done = subprocess.run(["sbatch", "--wait", "--nodes=4", "--exclusive", f"--output={tmp_path}/job.out",
                               SCRIPT, str(out), "--rounds", "2"], capture_output=True, text=True,
                              env=slurm.env, timeout=JOB_S, cwd=ROOT)
        took = time.monotonic() - started
    finally:
        for p in load:
            cluster.stop(p.pid)
            p.wait()
    said = (tmp_path / "job.out").read_text()
    print(f"the job took {took:.0f} s:\n{said}")
    failed = [line for line in said.splitlines() if line.startswith("FAIL")]
    assert done.returncode == (1 if failed else 0), said
    if not slurm.shared:
        assert any(loaded in line.split(": ", 2)[-1].split(" (")[0].split(", ") for line in failed), said
    found = results_of(out)
    assert sorted(found) == list(cluster.NODES)
    for (name, doc), cpus in zip(found.items(), slurm.nodes):
        default = doc["runs"][0]
        assert default["team"] == "default" and default["threads"] == len(cpus), name
        assert doc["machine"]["slurm"] == {"node": name, "job": doc["machine"]["slurm"]["job"],
                                           "node_cpus": len(cpus), "usable_cpus": len(cpus)}
        assert not any("Slurm gave" in w for w in doc["warnings"])
    # The node with fewer CPUs stands in a group of its own.
    small = len(slurm.nodes[3])
    if small < len(slurm.nodes[0]):
        assert f", {samples.plural(small, 'thread')}: 1 machine\n" in said
    assert (out / "fleet.md").read_text().startswith("## parsum harness: fleet")
