"""A Slurm job's fleet, apart from Slurm: what it reads of the allocation,
what it refuses before measuring, and how it accounts for each node's
result in the job's folder (the job itself runs in tests/slurm)."""

import os

import pytest

import result
import results
import slurm_fleet

JOB = {"SLURM_JOB_ID": "12", "SLURM_JOB_NODELIST": "n[1-3],big", "SLURM_JOB_CPUS_PER_NODE": "4(x3),16"}


def test_the_allocation_pairs_each_node_with_the_cpus_the_job_holds_there():
    assert slurm_fleet.held_cpus(JOB) == {"n1": 4, "n2": 4, "n3": 4, "big": 16}
    with pytest.raises(ValueError, match="do not pair up"):
        slurm_fleet.held_cpus(dict(JOB, SLURM_JOB_CPUS_PER_NODE="4(x3)"))


@pytest.mark.parametrize("line, cpus", [
    ("NodeName=n1 Arch=x86_64 CPUAlloc=0 CPUEfctv=4 CPUTot=15 CoreSpecCount=11 CPUSpecList=4-14 State=IDLE", 4),
    # Before 22.05: the configured CPUs less those kept for the system.
    ("NodeName=n1 CPUAlloc=0 CPUTot=16 CoreSpecCount=2 CPUSpecList=0,8 State=IDLE", 14),
    ("NodeName=n1 CPUAlloc=0 CPUTot=16 CPUSpecList=(null) State=IDLE", 16),
    ("NodeName=n1 CPUAlloc=0 CPUTot=16 State=IDLE", 16),
])
def test_a_nodes_cpus_are_those_a_job_can_hold(line, cpus):
    assert slurm_fleet.node_cpus(line) == ("n1", cpus)


def test_a_job_that_holds_part_of_a_node_names_each_such_node_in_one_line():
    # salloc --nodes=3 without --exclusive: one CPU a node.
    assert slurm_fleet.not_whole({"n1": 1, "n2": 4, "n4": 1}, {"n1": 4, "n2": 4, "n4": 2}) == (
        "the job holds only part of n1 (1 of 4 CPUs), n4 (1 of 2 CPUs), and the fleet measures whole nodes: "
        "allocate them whole (sbatch or salloc --exclusive; salloc and srun do not read the script's #SBATCH lines)")
    assert slurm_fleet.not_whole({"n1": 4}, {"n1": 4}) is None


@pytest.mark.parametrize("environ, options, said", [
    ({}, [], "not inside a Slurm allocation"),
    (dict(JOB, SLURM_STEP_ID="0", SLURM_PROCID="0"), [], "run as a job step (srun)"),
    (JOB, ["--rounds", "9", "--sweep"], "--sweep is not for a fleet: every node would write the same"),
    (JOB, ["--json=x.json"], "--json is not for a fleet"),
    # Every spelling run.py takes: a unique prefix is the option.
    (JOB, ["--rounds", "1", "--jso", "x"], "--json (as --jso) is not for a fleet"),
    (JOB, ["--markd=y"], "--markdown (as --markd) is not for a fleet"),
    (JOB, ["--sweep-r", "3"], None),
    (JOB, ["--rounds", "9"], None),
    (JOB, ["--r", "9"], None),
])
def test_what_cannot_run_as_asked_is_refused_before_measuring(environ, options, said):
    why = slurm_fleet.refusal(environ, options)
    assert why == said if said is None else why.startswith(said)


def test_the_later_tasks_of_a_step_leave_the_refusal_to_the_first(capsys):
    assert slurm_fleet.main(["r"], dict(JOB, SLURM_STEP_ID="0", SLURM_PROCID="2")) == 2
    assert capsys.readouterr().err == ""
    assert slurm_fleet.main(["r"], dict(JOB, SLURM_STEP_ID="0", SLURM_PROCID="0")) == 2
    assert capsys.readouterr().err.count("\n") == 1


def test_each_attempt_of_a_job_has_a_folder_of_its_own():
    assert slurm_fleet.job_folder("/r", "12", 0) == "/r/12"
    assert slurm_fleet.job_folder("/r", "12", 2) == "/r/12-restart2"


def node(folder, name, status=None, doc=None, log="", threads=4):
    if status is not None:
        (folder / f"{name}.status").write_text(f"{status}\n")
    if doc is not None:
        doc["runs"][0]["threads"] = threads
        result.save(doc, folder / f"{name}.json")
    (folder / f"{name}.log").write_text(log)


def test_each_node_is_counted_only_with_a_whole_result_over_its_cpus(tmp_path):
    whole = results.document([60, 61, 62], [300, 301, 302])
    node(tmp_path, "n1", 0, whole)
    node(tmp_path, "n2")  # its step was killed before its run ended
    node(tmp_path, "n3", 2, log="rounds...\nharness: --no-build found nothing to run\n")
    failed = results.document([60, 61, 62], [300, 301, 302])
    failed["warnings"].append("FAIL: reference -O2 was killed by SIGILL (illegal instruction)")
    node(tmp_path, "n4", 1, failed)
    node(tmp_path, "n5", 0, results.document([60, 61, 62], [300, 301, 302]), threads=2)
    node(tmp_path, "n6", 1, results.document([60, 61, 62]))  # hung before its one-thread run
    found, lines = slurm_fleet.account(str(tmp_path), {n: 4 for n in ("n1", "n2", "n3", "n4", "n5", "n6")})
    log = os.path.join(tmp_path, "{}.log").format
    assert sorted(found) == ["n1", "n4", "n5", "n6"]
    assert lines == [
        f"n2 gave no result: its run did not end (the node was lost, or the job's time ran out); its output: {log('n2')}",
        f"n3 gave no result: its run ended with status 2 (harness: --no-build found nothing to run); its output: "
        f"{log('n3')}",
        f"n4's run ended with status 1 (reference -O2 was killed by SIGILL (illegal instruction)); what it measured "
        f"is in the table; its report: {log('n4')}",
        "n5 was measured on 2 of the 4 CPUs the job holds there: its step was narrowed (an --cpus-per-task, or "
        "SRUN_CPUS_PER_TASK, reached it); run the fleet's step with srun --whole and no --cpus-per-task, as this "
        "script does",
        f"n6's run ended with status 1; what it measured is in the table; its report: {log('n6')}",
        f"n6's result lacks the one-thread run; its report: {log('n6')}",
    ]


def test_a_requeued_job_names_its_earlier_attempt_and_the_runs_that_did_not_end_there(tmp_path):
    (tmp_path / "12").mkdir()
    (tmp_path / "12" / "n1.status").write_text("0\n")
    assert slurm_fleet.requeue_line(str(tmp_path), "12", 1, ["n1", "n2", "n3"]) == (
        "job 12 was requeued (1 time: a node failed, or it was requeued by hand): the attempt before this one ended "
        f"early, in {tmp_path / '12'} (no run ended on n2, n3)")


@pytest.mark.parametrize("environ, label", [
    (JOB, "12"),
    # A task of an array has an id of its own; its user knows it as 10_2.
    (dict(JOB, SLURM_JOB_ID="11", SLURM_ARRAY_JOB_ID="10", SLURM_ARRAY_TASK_ID="2"), "10_2"),
])
def test_a_job_is_filed_by_the_name_its_user_knows(environ, label):
    assert slurm_fleet.job_label(environ) == label


def test_a_job_whose_nodes_ran_two_builds_is_broken_and_says_so():
    docs = {n: dict(results.document([60, 61, 62]), commit=c) for n, c in
            (("n1", "50dc710"), ("n2", "ad1f7d8"), ("n3", "50dc710"))}
    assert slurm_fleet.build_lines(docs) == [
        "the nodes ran programs of 2 builds (50dc710: n1, n3; ad1f7d8: n2), where one job runs one checkout: the job "
        "is broken (a node whose build folder is another's?); build once on the shared checkout (harness/run.py "
        "--rounds 1) and submit it again"]
    assert slurm_fleet.build_lines({"n1": docs["n1"], "n3": docs["n3"]}) == []


def test_a_task_past_a_nodes_first_is_named_and_its_node_measured_once(tmp_path):
    node(tmp_path, "n1", 0, results.document([60, 61, 62], [300, 301, 302]), threads=1)
    for task in (1, 2):
        (tmp_path / f".n1.task-{task}").write_text("")
    _, lines = slurm_fleet.account(str(tmp_path), {"n1": 4})
    assert lines == ["n1 ran 3 tasks of the fleet's step, which asks for one a node: the allocation's task count "
                     "reached it (an --ntasks-per-node or --ntasks of the job's); the tasks past the first measured "
                     "nothing"]


def test_help_says_what_the_job_does(capsys):
    assert slurm_fleet.main(["--help"], {}) == 0
    said = capsys.readouterr().out
    assert said.startswith(slurm_fleet.USAGE) and "RESULTS/<job id>" in said
