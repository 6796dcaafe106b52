"""The harness on a Slurm cluster of four local nodes, as an operator runs
it: the recipe that gives each task one CPU, named by the harness with its
fix; the shipped batch script, one result a node over all its CPUs in the
job's own folder, a node with fewer CPUs in a group of its own, a node held
back by a CPU quota named in the fleet and in the exit status; a job of two
nodes with a program killed on one; a job out of time; and what the script
refuses before measuring (salloc of part of the nodes, srun, a folder it
cannot write, --sweep, an abbreviated --json); a job of two tasks a node,
a node of another build and the tasks of an array."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import cluster
import machine
import programs
import result
import words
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
        said = machine.allocation_note({"usable_cpus": 1, "node_cpus": sizes[name]})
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


def batch(slurm, tmp_path, *args, cwd=None):
    """sbatch --wait of the script from another folder than the checkout
    (--chdir names it): (its exit status, the job's id, its output)."""
    done = subprocess.run(["sbatch", "--wait", "--parsable", f"--chdir={ROOT}", f"--output={tmp_path}/job-%j.out",
                           *args], capture_output=True, text=True, env=slurm.env, timeout=JOB_S,
                          cwd=cwd or tmp_path)
    job = done.stdout.split(";")[0].strip()
    assert job.isdigit(), done.stdout + done.stderr
    return done.returncode, job, (tmp_path / f"job-{job}.out").read_text()


def test_the_batch_script_measures_every_node_and_names_one_held_back(slurm, tmp_path):
    # n2's slurmd, and so its steps, under a quota of a quarter of its CPUs:
    # a slowdown no other load on the machine can hide. Where the nodes
    # share CPUs, the script runs without it, and only its results are
    # checked.
    out = tmp_path / "results"
    quota = None
    if not slurm.shared:
        try:
            quota = slurm.quota("n2", 0.25)
        except OSError as e:
            print(f"no CPU quota can be set here ({e}): only the results are checked")
    try:
        started = time.monotonic()
        status, job, said = batch(slurm, tmp_path, "--nodes=4", SCRIPT, str(out), "--rounds", "2")
        took = time.monotonic() - started
    finally:
        if quota:
            quota.close()
    print(f"the job took {took:.0f} s:\n{said}")
    failed = [line for line in said.splitlines() if line.startswith("FAIL")]
    # The node with fewer CPUs is the only one of its size: not judged, so
    # no pass, and said once.
    small = len(slurm.nodes[3]) < len(slurm.nodes[0])
    assert status == (2 if small else 1 if failed else 0), said
    mine = [line for line in said.splitlines() if line.startswith("slurm-fleet: n")]
    if small:
        assert mine == [f"slurm-fleet: n4 not judged: the only node of {words.plural(len(slurm.nodes[3]), 'CPU')}"], said
    assert all(said.count(line) == 1 for line in said.splitlines() if line.startswith("slurm-fleet:")), said
    if quota:
        assert failed == ["FAIL: 1 machine far from the machines like it: n2 (--fail-on either)"], said
        assert "default team: n2 ran under a CPU quota that held it back in 2 of its 2 rounds" in said
    # Everything in the job's own folder, fleet.md naming the job and its nodes.
    assert os.listdir(out) == [job]
    found = results_of(out / job)
    assert sorted(found) == list(cluster.NODES)
    for (name, doc), cpus in zip(found.items(), slurm.nodes):
        default = doc["runs"][0]
        assert default["team"] == "default" and default["threads"] == len(cpus), name
        assert doc["machine"]["slurm"] == {"node": name, "job": job, "node_cpus": len(cpus), "usable_cpus": len(cpus)}
        assert not any("Slurm gave" in w for w in doc["warnings"])
    # The node with fewer CPUs stands in a group of its own.
    if small:
        assert f", {words.plural(len(slurm.nodes[3]), 'thread')}: 1 machine\n" in said
    table = (out / job / "fleet.md").read_text()
    assert table.startswith(f"## parsum harness: fleet of Slurm job {job} (parsum-fleet)\n\nNodes asked for: n1, n2, "
                            "n3, n4 (4); results from: n1, n2, n3, n4 (4).")
    assert table in said


def like_nodes(slurm):
    """Three nodes of one size, or a skip."""
    if len({len(cpus) for cpus in slurm.nodes[:3]}) != 1:
        pytest.skip("the cluster's first three nodes differ in size here")
    return ["--nodes=3", "--nodelist=n1,n2,n3"]


def test_a_job_of_many_tasks_a_node_still_measures_each_node_once_over_its_cpus(slurm, tmp_path):
    out = tmp_path / "results"
    status, job, said = batch(slurm, tmp_path, *like_nodes(slurm), "--ntasks-per-node=2", SCRIPT, str(out),
                              "--rounds", "1")
    assert status in (0, 1) and "slurm-fleet: n" not in said, said
    assert not [n for n in os.listdir(out / job) if ".task-" in n]
    for (name, doc), cpus in zip(results_of(out / job).items(), slurm.nodes):
        assert doc["runs"][0]["threads"] == len(cpus), name


def test_a_node_of_another_build_breaks_the_job_and_says_so_first(slurm, tmp_path):
    out = tmp_path / "results"
    try:
        with slurm.build_of("ad1f7d8"):
            status, job, said = batch(slurm, tmp_path, *like_nodes(slurm), SCRIPT, str(out), "--rounds", "1")
    except OSError as e:
        pytest.skip(str(e))
    mine = [line for line in said.splitlines() if line.startswith("slurm-fleet: ") and " on n1, " not in line]
    assert status == 2, said
    assert mine[0].startswith("slurm-fleet: the nodes ran programs of 2 builds (") and "ad1f7d8: n3)" in mine[0], said


def test_each_task_of_an_array_job_has_the_folder_its_user_knows(slurm, tmp_path):
    out = tmp_path / "results"
    done = subprocess.run(["sbatch", "--wait", "--parsable", "--array=1-2", "--nodes=1", "--nodelist=n1",
                           f"--chdir={ROOT}", f"--output={tmp_path}/job-%A_%a.out", SCRIPT, str(out), "--rounds", "1"],
                          capture_output=True, text=True, env=slurm.env, timeout=JOB_S, cwd=tmp_path)
    array = done.stdout.split(";")[0].strip()
    assert array.isdigit(), done.stdout + done.stderr
    assert sorted(os.listdir(out)) == [f"{array}_1", f"{array}_2"]
    for task in (1, 2):
        assert (out / f"{array}_{task}" / "fleet.md").read_text().startswith(
            f"## parsum harness: fleet of Slurm job {array}_{task} (parsum-fleet)")


def killed_when_it_runs(node, program, ended):
    """Waits for program (a path) to run on node, then kills it with SIGILL,
    as the kernel kills a build for another CPU; whether it did before the
    event ended was set."""
    while not ended.is_set():
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if (os.readlink(f"/proc/{pid}/exe") == program
                        and f"SLURMD_NODENAME={node}".encode() in open(f"/proc/{pid}/environ", "rb").read().split(b"\0")):
                    os.kill(int(pid), signal.SIGILL)
                    return True
            except OSError:
                pass
        time.sleep(0.02)
    return False


def test_a_job_of_two_nodes_one_program_dying_keeps_the_rest_and_is_no_pass(slurm, tmp_path):
    out = tmp_path / "results"
    victim = os.path.realpath(programs.path(ROOT, "reference -O2"))
    ended = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        killed = pool.submit(killed_when_it_runs, "n2", victim, ended)
        try:
            status, job, said = batch(slurm, tmp_path, "--nodes=2", SCRIPT, str(out), "--rounds", "1")
        finally:
            ended.set()
    assert killed.result(), said
    lines = [line for line in said.splitlines() if line.startswith("slurm-fleet: n")]
    assert status == 2, said
    assert lines[0] == (f"slurm-fleet: n2's run ended with status 1 (reference -O2 was killed by SIGILL (illegal "
                        "instruction): it was built for instructions this CPU lacks (-march=native on another "
                        "machine?); its figures are left out, the other programs keep theirs); what it measured is "
                        f"in the table; its report: {out / job / 'n2.log'}"), said
    assert lines[1] == "slurm-fleet: nothing could be judged (no kind of machine has 3 or more), so this is not a pass"
    found = results_of(out / job)
    assert "reference -O2" not in found["n2"]["runs"][0]["programs"]
    assert "reference -O2" in found["n1"]["runs"][0]["programs"]
    assert "parsum64" in found["n2"]["runs"][1]["programs"]
    assert "results from: n1, n2 (2)." in (out / job / "fleet.md").read_text()


def test_a_job_that_ends_early_leaves_no_table(slurm, tmp_path):
    # Cancelled once its run has begun: Slurm ends the steps and the script
    # as it does a job out of time.
    out = tmp_path / "results"
    submitted = subprocess.run(["sbatch", "--parsable", "--nodes=1", f"--chdir={ROOT}",
                                f"--output={tmp_path}/job.out", SCRIPT, str(out), "--rounds", "50"],
                               capture_output=True, text=True, env=slurm.env, timeout=JOB_S, cwd=tmp_path)
    job = submitted.stdout.split(";")[0].strip()
    assert job.isdigit(), submitted.stdout + submitted.stderr
    deadline = time.monotonic() + JOB_S
    while not (out / job).is_dir() or not [n for n in os.listdir(out / job) if n.endswith(".log")]:
        assert time.monotonic() < deadline, "the job's run never began"
        time.sleep(0.2)
    subprocess.run(["scancel", job], env=slurm.env, check=True, timeout=60)
    while subprocess.run(["squeue", "-h", "-j", job], capture_output=True, text=True, env=slurm.env).stdout.strip():
        assert time.monotonic() < deadline, "the cancelled job did not end"
        time.sleep(0.2)
    assert os.listdir(out) == [job] and "fleet.md" not in os.listdir(out / job)


@pytest.mark.parametrize("command, said", [
    # salloc does not read the script's #SBATCH lines: one CPU a node.
    (["salloc", "--nodes=3", SCRIPT, "{tmp}/r"],
     "slurm-fleet: the job holds only part of n1 (1 of {n1} CPUs), n2 (1 of {n1} CPUs), n3 (1 of {n1} CPUs), and "
     "the fleet measures whole nodes: allocate them whole"),
    (["salloc", "--nodes=3", "--exclusive", "srun", SCRIPT, "{tmp}/r"],
     "slurm-fleet: run as a job step (srun), once a task"),
    (["sbatch", "--wait", "--nodes=1", "--output={tmp}/job.out", SCRIPT, "/etc/hostname/r"],
     "slurm-fleet: /etc/hostname/r cannot be written (Not a directory)"),
    (["sbatch", "--wait", "--nodes=1", "--output={tmp}/job.out", SCRIPT, "{tmp}/r", "--sweep"],
     "slurm-fleet: --sweep is not for a fleet"),
    # In any spelling run.py takes.
    (["sbatch", "--wait", "--nodes=1", "--output={tmp}/job.out", SCRIPT, "{tmp}/r", "--rounds", "1", "--jso",
      "{tmp}/x.json"],
     "slurm-fleet: --json (as --jso) is not for a fleet"),
])
def test_a_job_that_cannot_run_as_asked_says_why_in_one_line(slurm, tmp_path, command, said):
    n1 = len(slurm.nodes[0])
    if "salloc" in command and "--exclusive" not in command and n1 == 1:
        pytest.skip("every node has one CPU here, so one CPU a node is the whole node")
    done = subprocess.run([part.format(tmp=tmp_path) for part in command], capture_output=True, text=True,
                          env=slurm.env, timeout=JOB_S, cwd=ROOT)
    told = done.stderr + ((tmp_path / "job.out").read_text() if (tmp_path / "job.out").exists() else "")
    mine = [line for line in told.splitlines() if line.startswith("slurm-fleet:")]
    assert done.returncode == 2 and len(mine) == 1 and mine[0].startswith(said.format(n1=n1)), told
    assert not (tmp_path / "r").exists() or not os.listdir(tmp_path / "r")
