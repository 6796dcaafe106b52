"""Damaged results and outputs that cannot be written, as compare and fleet
meet them: every input they cannot use ends in one line naming the file and
status 2, never a traceback or status 1 (which a CI reads as a slower
program); output they cannot write ends the same way, except for a reader
that closed the pipe."""

import copy
import json
import os
import random
import subprocess
import sys

import pytest

import compare
import disturbance
import fleet
import result
import results

RUN = os.path.join(os.path.dirname(__file__), "..", "..", "harness", "run.py")


def whole():
    doc = results.document([100, 101, 102, 103, 104], [400, 401, 402, 403, 404], limit=[98, 99, 100, 101, 102])
    doc["runs"][0]["rounds"] = [{"seconds": 1.0, "others_runnable": 0.5, "steal": 0.0, "cpu_pressure": 0.01,
                                 "clock_ghz": 3.5, "others_cpu": 0.0}] * 5
    return json.loads(json.dumps(doc))


def run(*args, env=None, **kwargs):
    return subprocess.run([sys.executable, RUN, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=120, env=dict(os.environ, **(env or {})), **kwargs)


def saved(tmp_path, name, doc):
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(doc), encoding="utf-8", errors="surrogatepass")
    return str(path)


def paths_of(value, at=()):
    """Every path into a document, as tuples of keys and indexes."""
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
    for key, inner in items:
        yield at + (key,)
        yield from paths_of(inner, at + (key,))


def damaged(doc, path, value):
    doc = copy.deepcopy(doc)
    where = doc
    for key in path[:-1]:
        where = where[key]
    where[path[-1]] = value
    return doc


# What a damaged field may hold instead of its own.
DAMAGES = [None, [], [1, 2], "x", "\ud800", 10**400, -(10**400), 1e308, 5e-324, -1, 0, 0.5, True,
           {"a": 1}, {}, float("nan")]


def test_at_random_every_damage_is_refused_with_the_file_named_or_judged_without_a_fault(tmp_path):
    # Every field of a whole result replaced by each kind of damage, a
    # sample of them: load refuses it naming the file, or compare, its
    # JSON and the fleet take it without a fault of their own.
    base = whole()
    pick = random.Random(38)
    cases = [(p, pick.choice(DAMAGES)) for p in paths_of(base) for _ in range(3)]
    refused = judged = 0
    for path, value in cases:
        name = tmp_path / "damaged.json"
        name.write_text(json.dumps(damaged(base, path, value)), encoding="utf-8", errors="surrogatepass")
        try:
            doc = result.load(name)
        except ValueError as e:
            assert str(e).startswith(f"{name}: "), (path, value, e)
            refused += 1
            continue
        docs, labels = [base, doc, base], ["a", "b", "c"]
        json.dumps(compare.cells_json(docs, labels), allow_nan=False)
        "\n".join(compare.lines(docs, labels)).encode("utf-8")
        "\n".join(fleet.fleet(docs, labels)[0]).encode("utf-8")
        judged += 1
    assert refused and judged


def deep(tmp_path):
    path = tmp_path / "deep.json"
    path.write_text("[" * 100_000 + "]" * 100_000)
    return str(path)


@pytest.mark.parametrize("field, value, said", [
    (("runs", 0, "programs"), [], "runs[0].programs: not an object"),
    (("runs", 0, "programs"), "parsum64", "runs[0].programs: not an object"),
    (("runs", 0, "limit", "best_width"), ["avx2"], "runs[0].limit.best_width: ['avx2'] is not a width"),
    (("runs", 0, "programs", "parsum64", "samples", 0), 10**400, "is not a time in ms"),
    (("runs", 0, "programs", "parsum64", "samples", 0), 1e308, "1e+308 is not a time in ms"),
    (("runs", 0, "limit", "widths", "avx2", "samples", 0), 5e-324, "5e-324 is not a time in ms"),
    (("machine", "block_sum_variants"), ["avx2"], "machine.block_sum_variants: ['avx2'] is not an object"),
    (("machine", "block_sum_variants"), "avx2", "machine.block_sum_variants: 'avx2' is not an object"),
    (("machine", "cpu_model"), None, "machine.cpu_model: None is not text"),
    (("machine", "cpu_model"), 7, "machine.cpu_model: 7 is not text"),
    (("machine", "host"), "node\ud800", "machine.host: 'node\\ud800' is not text (a lone surrogate)"),
    (("runs", 0, "rounds", 0, "steal"), "high", "runs[0].rounds[0].steal: 'high' is not a figure"),
])
@pytest.mark.parametrize("command", ["compare", "fleet"])
def test_a_damaged_field_ends_in_one_line_naming_file_and_field_and_status_2(tmp_path, command, field, value,
                                                                            said):
    good = saved(tmp_path, "good", whole())
    bad = saved(tmp_path, "bad", damaged(whole(), field, value))
    done = run(command, good, bad)
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith(f"harness: {bad}: ") and said in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1 and done.stdout == ""


CAUSE_FIELDS = [(cause.name, field) for cause in disturbance.CAUSES for field in cause.fields]


@pytest.mark.parametrize("cause, field", CAUSE_FIELDS)
@pytest.mark.parametrize("command", ["compare", "fleet"])
def test_every_cause_a_round_records_is_checked_where_it_is_read(tmp_path, command, cause, field):
    # A damaged value of any cause's field ends in one line naming the file
    # and the field; a missing one is a cause not measured (a harness older
    # than the cause wrote none), and the verdicts are made without it.
    good = saved(tmp_path, "good", whole())
    bad = saved(tmp_path, "bad", damaged(whole(), ("runs", 0, "rounds", 2, field), "lots"))
    done = run(command, good, bad)
    assert done.returncode == 2 and "Traceback" not in done.stderr, (cause, done.stderr)
    assert done.stderr == f"harness: {bad}: runs[0].rounds[2].{field}: 'lots' is not a figure of 0 or more\n"
    assert done.stdout == ""
    without = whole()
    for record in without["runs"][0]["rounds"]:
        record.pop(field, None)
    done = run(command, good, saved(tmp_path, "without", without), good)
    assert done.returncode == 0 and done.stderr == "", (cause, done.stderr)


def test_json_nested_too_deep_is_no_result(tmp_path):
    done = run("compare", saved(tmp_path, "good", whole()), deep(tmp_path))
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
    assert "deep.json: JSON nested deeper than this harness reads" in done.stderr


def test_an_output_that_cannot_take_the_report_is_status_2_and_leaves_no_half_file(tmp_path):
    good = saved(tmp_path, "good", whole())
    cells = tmp_path / "cells.json"
    cells.write_text("kept\n")
    for args, env, said in [
        (["--json", "/dev/full"], None, "harness: /dev/full cannot be written (No space left on device)"),
        (["--markdown", "/dev/full"], None, "harness: /dev/full cannot be written"),
        (["--json", str(cells)], {"PYTHONIOENCODING": "ascii"}, "standard output takes ascii, which cannot show"),
    ]:
        done = run("compare", good, good, *args, env=env)
        assert done.returncode == 2 and "Traceback" not in done.stderr and said in done.stderr, done.stderr
        assert done.stdout == ""
    # The file was written whole before standard output failed; a file that
    # cannot be written leaves what was there.
    assert json.loads(cells.read_text())["base"] == good
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, RUN, "compare", good, good], stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    assert done.returncode == 2 and "standard output cannot be written (No space left" in done.stderr


def test_a_reader_that_stops_reading_is_no_failure(tmp_path):
    good = saved(tmp_path, "good", whole())
    shell = f"{sys.executable} {RUN} compare {good} {good} | head -1; echo status ${{PIPESTATUS[0]}} >&2"
    done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=120)
    assert done.stdout == "## parsum harness: comparison\n"
    assert done.stderr == "status 0\n", done.stderr


def test_an_output_that_is_one_of_the_results_is_refused(tmp_path):
    good = saved(tmp_path, "good", whole())
    keep = saved(tmp_path, "keep", whole())
    before = open(keep).read()
    done = run("compare", good, keep, "--json", keep)
    assert done.returncode == 2 and "--json: " + keep + " is one of the results" in done.stderr, done.stderr
    assert open(keep).read() == before


def test_results_of_one_name_in_other_folders_are_labelled_by_path(tmp_path):
    paths = []
    for node in ("node1", "node2", "node3"):
        (tmp_path / node).mkdir()
        paths.append(saved(tmp_path / node, "result", whole()))
    done = run("fleet", *paths)
    assert done.returncode == 0, done.stderr
    assert all(f"| {p} |" in done.stdout for p in paths), done.stdout


def test_a_result_is_saved_whole_beside_a_reader_of_the_one_it_replaces(tmp_path):
    # A run's --json over an earlier result: a reader that opened the earlier
    # one (a fleet gathering files) reads it whole, never half of each; and a
    # document that cannot be saved (a NaN) leaves the earlier one as it was.
    path = tmp_path / "node1.json"
    result.save(whole(), path)
    before = path.read_text()
    with open(path) as reader:
        later = whole()
        later["machine"]["host"] = "another-host-" + "x" * 100_000
        result.save(later, path)
        assert reader.read() == before
    assert result.load(path)["machine"]["host"] == later["machine"]["host"]
    broken = whole()
    broken["runs"][0]["limit"]["median_ms"] = float("nan")
    with pytest.raises(ValueError):
        result.save(broken, path)
    assert result.load(path)["machine"]["host"] == later["machine"]["host"]
    assert [p.name for p in tmp_path.iterdir()] == ["node1.json"]
