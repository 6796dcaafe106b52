"""The command line as a user and a CI meet it: compare's exit statuses and
files, the fleet, options in the wrong place, the version, a program that
hangs and the sweep in Markdown (the last two on stand-ins for the
programs, see fake_tree)."""

import csv
import json
import os
import subprocess
import sys

import pytest

import fake_tree
import result
import results

RUN = os.path.join(fake_tree.ROOT, "harness", "run.py")
SLOW = [100, 101, 102, 103, 104]
FAST = [80, 81, 82, 83, 84]


def run(*args, cwd=None, **kwargs):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=120, cwd=cwd, **kwargs)


def saved(tmp_path, name, doc):
    path = tmp_path / f"{name}.json"
    result.save(doc, path)
    return str(path)


@pytest.fixture
def slower(tmp_path):
    """A base and a run whose parsum64 is 10 % slower against the same limit."""
    return (saved(tmp_path, "base", results.document(SLOW, limit=[50] * 5)),
            saved(tmp_path, "after", results.document([110, 111, 112, 113, 114], limit=[50] * 5)))


@pytest.mark.parametrize("gate, status", [
    ([], 0),
    (["--fail-on", "slower"], 1),
    (["--fail-on", "either"], 1),
    (["--fail-on", "faster"], 0),
    (["--fail-on", "slower", "--threshold", "5"], 1),
    (["--fail-on", "slower", "--threshold", "20"], 0),
])
def test_compare_exits_1_where_the_gate_says(slower, gate, status):
    done = run(RUN, "compare", *slower, *gate)
    assert done.returncode == status, done.stdout + done.stderr
    assert ("FAIL: default team, parsum64: limit / time slower in after" in done.stdout) == (status == 1)


def test_compare_writes_every_cell_as_json(slower, tmp_path):
    out = tmp_path / "cells.json"
    done = run(RUN, "compare", *slower, "--json", str(out))
    assert done.returncode == 0 and done.stdout.endswith(f"wrote {out}\n")
    cells = json.loads(out.read_text())["cells"]
    over = next(c for c in cells if c["program"] == "parsum64" and c["figure"] == "limit / time")
    # The rounds alone give the exact test's floor; the limit's rounds all
    # read 50, so what whole milliseconds make two runs differ is allowed
    # beside them, and the verdict's p is no smaller.
    assert over["verdict"] == "slower" and over["rounds_p"] == pytest.approx(2 / 252)
    assert over["run_to_run"] > 0.5 and 2 / 252 <= over["p"] < 0.01
    assert over["shift"] < 0 and over["interval"][0] <= over["shift"] <= over["interval"][1]


def test_a_result_that_cannot_be_read_is_named_with_status_2(slower, tmp_path):
    bad = results.document(SLOW)
    bad["runs"][0]["limit"]["best_width"] = "avx512"
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(bad))
    for command in ("compare", "fleet"):
        done = run(RUN, command, slower[0], str(path))
        assert done.returncode == 2 and "Traceback" not in done.stderr
        assert done.stderr == (f"harness: {path}: runs[0].limit.best_width: 'avx512' is not among the widths "
                               "(avx2, sse2)\n")


def test_fleet_is_its_own_command(tmp_path):
    paths = [saved(tmp_path, f"node{i}", results.document(SLOW, limit=[limit] * 5, host=f"node{i}"))
             for i, limit in enumerate([52, 51, 53, 52, 90])]
    done = run(RUN, "fleet", *paths)
    assert done.returncode == 0 and "## parsum harness: fleet" in done.stdout
    assert "node4 lies far from the machines like it" in done.stdout


@pytest.mark.parametrize("args, message", [
    (["--rounds", "3", "--json", "x.json", "compare", "a.json", "b.json"],
     "--rounds 3 --json x.json: options of a measurement, given before compare, where they do nothing"),
    (["--markdown", "x.md", "fleet", "a.json", "b.json"], "given before fleet"),
    (["compare", "a.json"], "compare needs two results or more"),
    (["compare", "a.json", "b.json", "--threshold", "5"], "--threshold: only with --fail-on"),
    (["compare", "a.json", "b.json", "--fail-on", "worse"], "invalid choice: 'worse'"),
    (["--hang-after", "0"], "--hang-after: 0 is not a time in seconds above 0"),
])
def test_options_in_the_wrong_place_are_refused(args, message, tmp_path):
    done = run(RUN, *args, cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert not (tmp_path / "x.json").exists()


def test_version():
    done = run(RUN, "--version")
    assert done.returncode == 0 and done.stdout.startswith("parsum harness 1.0.0")


def test_a_hung_program_ends_the_run_with_one_line_and_keeps_the_rounds_before_it(tmp_path):
    # parsum64 answers its first two calls, the warm-up and round 1, then hangs.
    tree = fake_tree.make(tmp_path / "tree", hang_from=3)
    out = tmp_path / "kept.json"
    done = run(tree, "--no-build", "--rounds", "3", "--hang-after", "1", "--json", str(out),
               preexec_fn=lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2])))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stdout + done.stderr
    hung = [line for line in done.stdout.splitlines() if line.startswith("FAIL")]
    assert hung == ["FAIL: parsum64 ran for more than 1 s and was stopped: it has hung; the rounds measured "
                    "before it are kept"]
    doc = result.load(out)
    assert [r["team"] for r in doc["runs"]] == ["default"]
    assert doc["runs"][0]["programs"]["parsum64"]["samples"] == [65]


def test_a_program_killed_by_a_signal_costs_its_own_figures_only(tmp_path):
    tree = fake_tree.make(tmp_path / "tree", illegal=True)
    out = tmp_path / "kept.json"
    done = run(tree, "--no-build", "--rounds", "2", "--json", str(out),
               preexec_fn=lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2])))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stdout + done.stderr
    said = ("FAIL: reference -O3 -march=native was killed by SIGILL (illegal instruction): it was built for "
            "instructions this CPU lacks (-march=native on another machine?); its figures are left out, the other "
            "programs keep theirs")
    assert [line for line in done.stdout.splitlines() if line.startswith("FAIL")] == [said]
    doc = result.load(out)
    assert said in doc["warnings"]
    # Dead in the warm-up of the default team, and not run again for one thread.
    assert [(r["team"], sorted(r["programs"]), sorted(r.get("failed", {}))) for r in doc["runs"]] == [
        ("default", ["parsum64"], ["reference -O3 -march=native"]), (1, ["parsum64"], [])]
    assert all(len(r["programs"]["parsum64"]["samples"]) == 2 for r in doc["runs"])


def test_no_build_over_a_build_of_another_commit_names_that_build(tmp_path):
    tree = fake_tree.make(tmp_path / "tree")
    root = tmp_path / "tree"
    git = ["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@example.org"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "harness", "CMakeLists.txt"], check=True)
    subprocess.run(git + ["commit", "-qm", "tree"], check=True)
    at = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    out = tmp_path / "r.json"
    (root / "build" / "harness-build-stamp").write_text("0123abc\n")
    done = run(tree, "--no-build", "--rounds", "1", "--json", str(out),
               preexec_fn=lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2])))
    assert done.returncode == 0, done.stdout + done.stderr
    said = (f"warning: the programs were built from 0123abc, and the checkout is at {at}: these figures are that "
            "build's (run without --no-build to measure the checkout)")
    # Before the rounds, where a job's log shows it first, and with the report.
    assert done.stderr.splitlines()[0] == said and said in done.stdout
    doc = result.load(out)
    assert (doc["commit"], doc["checkout"]) == ("0123abc", at) and said in doc["warnings"]


def test_hang_after_times_the_rounds_not_the_characterisation(tmp_path):
    # The machine's characterisation takes 1.5 s a width, longer than the
    # rounds' bound: it is not a hung program.
    tree = fake_tree.make(tmp_path / "tree", characterise_s=1.5)
    done = run(tree, "--no-build", "--rounds", "1", "--hang-after", "1",
               preexec_fn=lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2])))
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr


def test_the_sweep_is_in_the_markdown(tmp_path):
    tree = fake_tree.make(tmp_path / "tree")
    markdown = tmp_path / "sweep.md"
    done = run(tree, "--no-build", "--rounds", "1", "--sweep", "--sweep-rounds", "1", "--out", str(tmp_path),
               "--markdown", str(markdown),
               preexec_fn=lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2])))
    assert done.returncode == 0, done.stdout + done.stderr
    text = markdown.read_text()
    assert "### sweep: medians by team size" in text and "| 2 | 60 | 65 (0.92) |" in text


@pytest.mark.parametrize("gate, status, said", [
    # Judged: parsum64's limit / time is slower in after.
    (["--fail-on", "slower"], 1, "gate: --fail-on slower judged 1 cell of limit / time (Holm's correction over "
                                 "them at 0.01), 0 could not be judged; 1 failed"),
    # Narrowed to a program or a team that is not there: nothing judged, not a pass.
    (["--fail-on", "slower", "--only", "parsum32"], 2, "gate: nothing could be judged"),
    (["--fail-on", "slower", "--team", "1"], 2, "gate: nothing could be judged"),
    (["--fail-on", "slower", "--only", "parsum64", "--team", "default"], 1, "1 failed"),
])
def test_the_gate_says_what_it_judged(slower, gate, status, said):
    done = run(RUN, "compare", *slower, *gate)
    assert done.returncode == status and said in done.stdout, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1].startswith("summary: 1 cell of limit / time judged: 1 slower, 0 faster")


def test_a_gate_over_too_few_rounds_is_not_a_pass(tmp_path):
    few = [saved(tmp_path, name, results.document(times, limit=[50] * 4))
           for name, times in (("base", SLOW[:4]), ("after", [110, 111, 112, 113]))]
    done = run(RUN, "compare", *few, "--fail-on", "slower")
    assert done.returncode == 2, done.stdout + done.stderr
    assert ("gate: --fail-on slower judged 0 cells of limit / time (Holm's correction over them at 0.01), 1 could "
            "not be judged; 0 failed") in done.stdout
    assert "each result needs 5 rounds or more" in done.stdout


def test_the_cells_json_says_what_it_is_and_which_failed(slower, tmp_path):
    out = tmp_path / "cells.json"
    done = run(RUN, "compare", *slower, "--fail-on", "slower", "--json", str(out))
    assert done.returncode == 1
    found = json.loads(out.read_text())
    assert (found["schema_version"], found["alpha"], found["hosts"]) == (1, 0.01, ["test-host", "test-host"])
    assert found["paths"] == list(slower)
    failed = [(c["program"], c["figure"]) for c in found["cells"] if c["failed"]]
    assert failed == [("parsum64", "limit / time")]


def test_compare_writes_every_cell_as_csv(slower, tmp_path):
    out = tmp_path / "cells.csv"
    done = run(RUN, "compare", *slower, "--fail-on", "slower", "--csv", str(out))
    assert done.returncode == 1 and f"wrote {out}" in done.stdout, done.stdout + done.stderr
    rows = list(csv.DictReader(out.open()))
    over = next(r for r in rows if r["program"] == "parsum64" and r["figure"] == "limit / time")
    assert (over["team"], over["verdict"], over["failed"], over["judged"]) == ("default", "slower", "True", "True")
    assert float(over["interval_low"]) < float(over["shift"]) < float(over["interval_high"])


@pytest.mark.parametrize("paths, labels", [
    (["a.json", "b.json"], ["a", "b"]),
    (["n1/result.json", "n2/result.json", "c.json"], ["n1/result.json", "n2/result.json", "c"]),
    (["a.json", "a.json", "a.json"], ["a.json", "a.json (2)", "a.json (3)"]),
])
def test_labels_never_collide(paths, labels):
    sys.path.insert(0, os.path.dirname(RUN))
    import run as run_module
    assert run_module.labels_of(paths) == labels


def test_a_program_named_as_the_limits_column_is_its_own_column(tmp_path):
    # A program may be called anything, "limit ms" and "limit" too: the
    # fleet's limit stays the limit, and compare still gates the program.
    paths = []
    for i, limit in enumerate([52, 51, 53, 52, 90]):
        doc = results.document(SLOW, limit=[limit] * 5, host=f"node{i}")
        for name in ("limit ms", "limit"):
            doc["runs"][0]["programs"][name] = dict(doc["runs"][0]["programs"]["parsum64"])
        paths.append(saved(tmp_path, f"node{i}", doc))
    done = run(RUN, "fleet", *paths, "--fail-on", "outliers")
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert "| machine | limit ms | parsum64 | limit ms | limit |" in done.stdout
    assert "| node4 | **90** ⚠ | **0.88** ⚠ | **0.88** ⚠ | **0.88** ⚠ |" in done.stdout
    slowed = results.document([110, 111, 112, 113, 114], limit=[50] * 5)
    base = results.document(SLOW, limit=[50] * 5)
    for doc, samples_of in ((base, SLOW), (slowed, [110, 111, 112, 113, 114])):
        doc["runs"][0]["programs"]["limit"] = dict(doc["runs"][0]["programs"]["parsum64"], samples=samples_of)
    done = run(RUN, "compare", saved(tmp_path, "base", base), saved(tmp_path, "after", slowed),
               "--fail-on", "slower", "--only", "limit")
    assert done.returncode == 1 and "FAIL: default team, limit: limit / time slower in after" in done.stdout


@pytest.mark.parametrize("command", ["compare", "fleet"])
def test_a_json_integer_of_thousands_of_digits_names_its_file(tmp_path, command, slower):
    path = tmp_path / "huge.json"
    path.write_text(json.dumps(results.document(SLOW)).replace('"rounds": 5', '"rounds": ' + "9" * 5000, 1))
    done = run(RUN, command, slower[0], str(path))
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"harness: {path}: JSON this harness does not read")


@pytest.mark.parametrize("gate", ["slower", "faster", "either"])
def test_a_program_that_skips_additions_is_no_speed_up_and_fails_every_gate(tmp_path, gate):
    # 3.0x the limit: additions left out, which the run's own check fails.
    skipping = results.document([17] * 5, limit=[50] * 5)
    done = run(RUN, "compare", saved(tmp_path, "base", results.document(SLOW, limit=[50] * 5)),
               saved(tmp_path, "after", skipping), "--fail-on", gate, "--json", str(tmp_path / "cells.json"))
    assert done.returncode == 1, done.stdout
    assert "faster" not in done.stdout.split("| parsum64 |")[1].split("\n")[0]
    assert "skips additions, not a speed" in done.stdout
    cell = next(c for c in json.loads((tmp_path / "cells.json").read_text())["cells"]
                if c["program"] == "parsum64" and c["figure"] == "limit / time")
    assert cell["verdict"] == "skips additions" and cell["failed"] is True


def test_the_fleet_writes_a_row_a_machine_and_figure_as_json_and_csv(tmp_path):
    docs = [results.document(SLOW, limit=[limit] * 5, host=f"node{i}") for i, limit in enumerate([52, 51, 53, 52, 90])]
    docs[2]["runs"][0]["rounds"] = [dict(others_runnable=2.0, steal=0.0, cpu_pressure=0.5, clock_ghz=3.5,
                                         seconds=1.0) for _ in SLOW]
    for doc in docs[:2] + docs[3:]:
        doc["runs"][0]["rounds"] = [dict(others_runnable=0.0, steal=0.0, cpu_pressure=0.0, clock_ghz=3.5,
                                         seconds=1.0) for _ in SLOW]
    paths = [saved(tmp_path, f"node{i}", doc) for i, doc in enumerate(docs)]
    done = run(RUN, "fleet", *paths, "--json", str(tmp_path / "rows.json"), "--csv", str(tmp_path / "rows.csv"))
    assert done.returncode == 0, done.stderr
    found = json.loads((tmp_path / "rows.json").read_text())
    assert found["outliers"] == ["node4"] and found["disturbed"] == ["node2"]
    rows = {(r["machine"], r["figure"], r["program"]): r for r in found["rows"]}
    assert len(rows) == 10
    assert rows[("node4", "limit ms", None)] == {
        "machine": "node4", "team": "default", "threads": 4, "kind": "Test CPU (Zen 5), avx2, 4 threads",
        "figure": "limit ms", "program": None, "value": 90, "group_median": 52, "verdict": "slower",
        "disturbed": False}
    assert rows[("node4", "limit / time", "parsum64")]["verdict"] == "faster"
    assert rows[("node0", "limit ms", None)]["verdict"] == "within the group"
    assert rows[("node2", "limit ms", None)]["disturbed"] is True
    with open(tmp_path / "rows.csv", newline="") as f:
        table = list(csv.DictReader(f))
    assert [(r["machine"], r["verdict"]) for r in table if r["figure"] == "limit ms"] == [
        ("node0", "within the group"), ("node1", "within the group"), ("node2", "not its speed"),
        ("node3", "within the group"), ("node4", "slower")]


def test_a_fleet_gate_that_judges_nothing_is_not_a_pass(tmp_path):
    paths = [saved(tmp_path, f"node{i}", results.document(SLOW, limit=[limit] * 5, host=f"node{i}"))
             for i, limit in enumerate([52, 90])]
    done = run(RUN, "fleet", *paths, "--fail-on", "outliers")
    assert done.returncode == 2
    assert "nothing could be judged (no kind of machine has 3 or more), so this is not a pass" in done.stdout
    assert run(RUN, "fleet", *paths).returncode == 0


def two_cpus():
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))


def test_without_rounds_a_run_measures_until_its_figures_settle(tmp_path):
    # Stand-ins whose every round takes the same: settled at the least.
    out = tmp_path / "settled.json"
    done = run(fake_tree.make(tmp_path / "tree"), "--no-build", "--json", str(out), preexec_fn=two_cpus)
    assert done.returncode == 0, done.stdout + done.stderr
    doc = result.load(out)
    assert doc["settings"]["rounds"] is None and doc["settings"]["until_settled"]["least"] == 9
    for run_of in doc["runs"]:
        assert len(run_of["rounds"]) == 9
        assert run_of["settling"] == {"least": 9, "most": 60, "ended": "settled", "unsettled": []}
        assert run_of["programs"]["parsum64"]["limit_over_time_interval"] == [60 / 65, 60 / 65]
    assert "note (default team): settled: every limit / time has its 99% interval within ±2% of it after 9 " \
           "rounds" in done.stdout
    assert "round 1 (at least 9, until the figures settle), default team done" in done.stderr


@pytest.mark.parametrize("budget, rounds_taken, ended", [
    (["--max-rounds", "12"], 12, "the rounds cap, --max-rounds"),
    (["--budget", "0"], 9, "the time budget, --budget"),
])
def test_a_figure_that_does_not_settle_says_so_in_the_report_the_json_and_compare(tmp_path, budget, rounds_taken,
                                                                                  ended):
    out = tmp_path / "wandering.json"
    done = run(fake_tree.make(tmp_path / "tree", wander=True), "--no-build", *budget, "--json", str(out),
               preexec_fn=two_cpus)
    assert done.returncode == 0, done.stdout + done.stderr
    doc = result.load(out)
    first = doc["runs"][0]
    assert len(first["rounds"]) == rounds_taken and first["settling"]["unsettled"] == ["parsum64"]
    said = (f"warning (default team): not settled after {rounds_taken} rounds ({ended}): parsum64's limit / "
            "time ")
    assert said in done.stdout and "99% interval" in done.stdout.split(said)[1].split("\n")[0]
    if rounds_taken > 9:
        # Progress names the figure the rounds wait for.
        assert "round 10 (at least 9, until the figures settle), default team done, about " in done.stderr
        assert "; waiting for parsum64's limit / time (±" in done.stderr
    steady = tmp_path / "steady.json"
    assert run(fake_tree.make(tmp_path / "steady"), "--no-build", "--rounds", "9", "--json", str(steady),
               preexec_fn=two_cpus).returncode == 0
    compared = run(RUN, "compare", str(steady), str(out))
    assert compared.returncode == 0 and f"in wandering: {said}" in compared.stdout


def test_rounds_n_takes_exactly_n_and_names_a_figure_wider_than_settled(tmp_path):
    out = tmp_path / "fixed.json"
    done = run(fake_tree.make(tmp_path / "tree", wander=True), "--no-build", "--rounds", "8", "--json", str(out),
               preexec_fn=two_cpus)
    assert done.returncode == 0, done.stdout + done.stderr
    doc = result.load(out)
    assert [len(r["rounds"]) for r in doc["runs"]] == [8, 8] and "settling" not in doc["runs"][0]
    assert ("note (default team): not settled to ±2% in 8 rounds: parsum64's limit / time" in done.stdout
            and "without --rounds the run measures until its figures settle" in done.stdout)


@pytest.mark.parametrize("command", [[], ["compare"], ["fleet"]])
def test_help(command):
    done = run(RUN, *command, "--help")
    assert done.returncode == 0 and "Traceback" not in done.stderr and "usage:" in done.stdout, done.stderr
