"""The harness as a user runs it: one round, results saved, then compared."""

import os
import shutil
import subprocess
import sys

import pytest

import programs
import result
import results

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
RUN = os.path.join(ROOT, "harness", "run.py")


def test_one_round_saves_a_whole_result_and_compares(tmp_path):
    saved = tmp_path / "one.json"
    markdown = tmp_path / "one.md"
    done = subprocess.run([sys.executable, RUN, "--rounds", "1", "--json", str(saved), "--markdown",
                           str(markdown)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    # Progress off a terminal: a plain line a round on standard error, the
    # warm-up's first.
    assert "\x1b" not in done.stdout + done.stderr
    # (A checkout with changes says so first: its build names no commit.)
    progress = [line for line in done.stderr.splitlines() if not line.startswith("warning: ")]
    assert progress[0].startswith("warm-up round, default team done, about ")
    assert progress[1].startswith("round 1 of 1, default team done, about ")
    doc = result.load(saved)
    assert result.missing_fields(doc) == []
    assert doc["schema_version"] == 3 and doc["command_line"][1:] == ["--rounds", "1", "--json", str(saved),
                                                                      "--markdown", str(markdown)]
    assert doc["commit"] != "unknown"  # measured in this checkout
    assert doc["commit"] == doc["checkout"]  # and built from it, as it is now
    assert [r["team"] for r in doc["runs"]] == ["default", 1]
    run = doc["runs"][0]
    assert "parsum64" in run["programs"]
    assert doc["machine"]["block_sum_variants"]["parsum64"]
    # One record a counted round, the warm-up's apart; forming the team adds nothing.
    assert len(run["rounds"]) == 1 and run["warm_up"]["ms"]["parsum64"] > 0
    for field in ("started", "others_runnable", "steal", "cpu_pressure", "clock_ghz", "others_cpu", "throttled",
                  "order"):
        assert field in run["rounds"][0]
    assert 0 <= run["rounds"][0]["others_cpu"] <= 1
    # Outside Slurm, nothing of it.
    assert "slurm" not in doc["machine"] and not any("Slurm" in w for w in doc["warnings"])
    assert run["team_formation"]["stats"]["additions_per_second"] is None
    assert "| parsum64 |" in markdown.read_text()
    compared = subprocess.run([sys.executable, RUN, "compare", str(saved), str(saved)],
                              capture_output=True, text=True)
    assert compared.returncode == 0 and "parsum64" in compared.stdout


def test_compare_refuses_a_file_that_is_no_result(tmp_path):
    other = tmp_path / "x.json"
    other.write_text("{}")
    done = subprocess.run([sys.executable, RUN, "compare", str(other), str(other)], capture_output=True,
                          text=True)
    assert done.returncode != 0 and "Traceback" not in done.stderr and "schema version" in done.stderr


@pytest.mark.parametrize("args, message", [
    (["--json", "/nonexistent/folder/x.json"], "--json: /nonexistent/folder does not exist"),
    (["--markdown", "/"], "--markdown: / is a folder"),
    (["--sweep", "--out", "/proc/parsum"], "--out: /proc/parsum cannot be made"),
    (["--rounds", "0"], "--rounds: rounds must be at least 1, not 0"),
    (["--sweep", "--sweep-rounds", "0"], "--sweep-rounds: rounds must be at least 1, not 0"),
])
def test_an_output_that_cannot_be_written_is_refused_before_the_run(args, message):
    done = subprocess.run([sys.executable, RUN, *args], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert "building" not in done.stdout


def test_no_build_on_a_fresh_tree_says_what_is_missing(tmp_path):
    for source in ("harness", "benchmark"):  # the harness reads the summed range from the program's sources
        shutil.copytree(os.path.join(ROOT, source), tmp_path / source)
    done = subprocess.run([sys.executable, str(tmp_path / "harness" / "run.py"), "--no-build"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "Traceback" not in done.stderr
    assert "--no-build found nothing to run: parsum64, peak_add_probe" in done.stderr, done.stderr


def test_compare_says_where_it_wrote_its_markdown(tmp_path):
    for name, rounds in (("a", [100, 101, 102, 103, 104]), ("b", [80, 81, 82, 83, 84])):
        result.save(results.document(rounds), tmp_path / f"{name}.json")
    markdown = tmp_path / "compared.md"
    done = subprocess.run([sys.executable, RUN, "compare", str(tmp_path / "a.json"), str(tmp_path / "b.json"),
                           "--markdown", str(markdown)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith(f"wrote {markdown}\n")
    assert "| parsum64 |" in markdown.read_text()


def test_compare_names_a_file_of_another_schema(tmp_path):
    old = tmp_path / "old.json"
    old.write_text('{"schema_version": 1}')
    done = subprocess.run([sys.executable, RUN, "compare", str(old), str(old)], capture_output=True, text=True)
    assert done.returncode != 0 and f"{old}: a result of schema version 1" in done.stderr


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs more than 2 processors to mask 2 of them")
def test_an_affinity_mask_sets_the_team_and_both_counts_are_recorded(tmp_path):
    # As under taskset -c or a Slurm allocation: the OpenMP runtime's default
    # team follows the mask, and so must everything the harness counts.
    two = set(sorted(os.sched_getaffinity(0))[:2])
    saved = tmp_path / "masked.json"
    done = subprocess.run([sys.executable, RUN, "--rounds", "1", "--json", str(saved)], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, two))
    assert done.returncode == 0, done.stdout + done.stderr
    doc = result.load(saved)
    assert doc["machine"]["logical_cpus"] == os.cpu_count()
    assert doc["machine"]["usable_cpus"] == 2
    assert doc["runs"][0]["threads"] == 2
    assert "### default team (2 threads)" in done.stdout
    assert f"{os.cpu_count()} logical CPUs (2 of them usable by the run)" in done.stdout


BUSY = "import time\nend = time.monotonic() + 300\nwhile time.monotonic() < end:\n    pass\n"


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs 2 processors")
def test_a_competing_load_is_named_as_the_cause(tmp_path):
    # Two busy loops, bounded in time, on the two processors the run may use:
    # every round then runs beside them, and the report must say so.
    two = set(sorted(os.sched_getaffinity(0))[:2])
    loops = [subprocess.Popen([sys.executable, "-c", BUSY], preexec_fn=lambda: os.sched_setaffinity(0, two))
             for _ in range(2)]
    saved = tmp_path / "loaded.json"
    try:
        done = subprocess.run([sys.executable, RUN, "--rounds", "1", "--json", str(saved)], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, two))
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    assert done.returncode == 0, done.stdout + done.stderr
    # Held to 2 of more CPUs, the run has no count of the machine's runnable
    # tasks to go by (the kernel keeps none for some CPUs alone), but the
    # loops' share of its own CPUs names them; on 2 CPUs, both do.
    whole = len(two) == os.cpu_count()
    assert "Beside the rounds: " in done.stdout and "rounds shared the run's CPUs with other work" in done.stdout, \
        done.stdout
    assert ("ran beside other runnable tasks" in done.stdout) == whole, done.stdout
    for run in result.load(saved)["runs"]:
        assert (run["rounds"][0]["others_runnable"] is None) == (not whole)
        assert run["rounds"][0]["others_cpu"] >= 0.10


def clock_ghz(cpu, runs=5):
    """The clock the probe gives, pinned to cpu: the median of a few runs."""
    found = []
    for _ in range(runs):
        done = subprocess.run([programs.tool_path(ROOT, "peak_add_probe"), "--clock"], capture_output=True,
                              text=True, timeout=60, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        name, ns = done.stdout.split()
        assert done.returncode == 0 and name == "scalar", done.stdout + done.stderr
        found.append(1 / float(ns))
    return sorted(found)[runs // 2]


def test_the_clock_probe_times_its_chain_by_its_own_cpu_time():
    # Beside a busy loop on its one CPU, the probe's chain gets half of the
    # wall clock; timed by the thread's own CPU time, its clock stays the
    # one it gives alone. Either may be slowed by other work, never sped up,
    # so the loop's runs must not come out far below the ones alone.
    programs.build(ROOT, ["parsum64"])
    cpu = sorted(os.sched_getaffinity(0))[-1]
    alone = clock_ghz(cpu)
    loop = subprocess.Popen([sys.executable, "-c", "print('busy', flush=True)\n" + BUSY], stdout=subprocess.PIPE,
                            text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    try:
        assert loop.stdout.readline() == "busy\n"  # spinning from here on
        beside = clock_ghz(cpu)
    finally:
        loop.kill()
        loop.wait()
    assert beside >= 0.9 * alone, (alone, beside)
