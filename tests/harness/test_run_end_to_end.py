"""The harness as a user runs it: one round, results saved, then compared."""

import os
import subprocess
import sys

import report

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
RUN = os.path.join(ROOT, "harness", "run.py")


def test_one_round_saves_a_whole_result_and_compares(tmp_path):
    saved = tmp_path / "one.json"
    markdown = tmp_path / "one.md"
    done = subprocess.run([sys.executable, RUN, "--rounds", "1", "--json", str(saved), "--markdown",
                           str(markdown)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "\x1b" not in done.stdout  # no progress line off a terminal
    doc = report.load(saved)
    assert report.missing_fields(doc) == []
    assert [r["team"] for r in doc["runs"]] == ["default", 1]
    assert "parsum64" in doc["runs"][0]["programs"]
    assert doc["machine"]["block_sum_variant"]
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
