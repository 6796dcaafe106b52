import json
import os

import pytest

import programs


def test_a_program_that_cannot_be_built_is_skipped_with_its_package(monkeypatch):
    monkeypatch.setattr(programs, "missing_tool", lambda workflow: "clang++" if workflow == "parsum64-clang" else None)
    monkeypatch.setattr(programs, "run_workflow", lambda root, workflow: workflow != "parsum32")  # no multilib
    runnable, skipped = programs.build("/nowhere", list(programs.PROGRAMS))
    assert "parsum64" in runnable and "reference -O2" in runnable
    assert ("parsum64 (Clang, libomp)", "clang++ not found", "clang libomp-dev") in skipped
    assert ("parsum32", "the parsum32 workflow does not build here", "g++-multilib") in skipped


def test_without_parsum64_there_is_nothing_to_run(monkeypatch):
    monkeypatch.setattr(programs, "missing_tool", lambda workflow: None)
    monkeypatch.setattr(programs, "run_workflow", lambda root, workflow: workflow != "parsum64")
    with pytest.raises(RuntimeError, match="parsum64"):
        programs.build("/nowhere", list(programs.PROGRAMS))


ONE_OFF = str(int(programs.TOTAL) + 1)


@pytest.mark.parametrize("returncode, stdout", [
    (0, f"{ONE_OFF} 61\n"),             # a wrong total
    (1, f"{programs.TOTAL} 61\n"),      # a failed run
    (0, f"{programs.TOTAL} 61"),         # no line end
    (0, ""),
])
def test_a_wrong_result_ends_the_run(returncode, stdout):
    with pytest.raises(programs.WrongResult, match="total"):
        programs.parse_result("parsum64", returncode, stdout)


def test_a_right_result_gives_its_time():
    assert programs.parse_result("parsum64", 0, f"{programs.TOTAL} 61\n") == 61


def test_the_programs_context_gives_the_variant_and_the_additions():
    text = f"variant avx2\nadditions_per_run 20000000000\ntotal {programs.TOTAL}\n"
    assert programs.parse_context(text) == {"variant": "avx2", "additions_per_run": 20000000000,
                                            "total": programs.TOTAL}


@pytest.mark.parametrize("text, fault", [
    (f"variant avx2\nadditions_per_run 20000000000\ntotal {ONE_OFF}\n", "built to sum to"),  # another range
    ("avx2\n", "not the variant"),                               # a variant report of old
    (f"variant avx2\nadditions_per_run many\ntotal {programs.TOTAL}\n", "not the variant"),
])
def test_a_context_the_harness_cannot_check_against_ends_the_run(text, fault):
    with pytest.raises(programs.WrongResult, match=fault):
        programs.parse_context(text)


@pytest.mark.parametrize("arch, has_parsum32", [("x86_64", True), ("i686", True), ("aarch64", False)])
def test_parsum32_exists_for_x86_alone(arch, has_parsum32):
    names, elsewhere = programs.for_architecture(arch)
    assert ("parsum32" in names) == has_parsum32
    assert "parsum64" in names
    assert [n for n, _, _ in elsewhere] == ([] if has_parsum32 else ["parsum32"])


def test_each_program_is_found_in_the_tree_its_workflow_builds():
    presets = json.load(open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakePresets.json")))
    configure_of = {w["name"]: w["steps"][0]["name"] for w in presets["workflowPresets"]}
    for name, (workflow, tree, _, _) in programs.PROGRAMS.items():
        assert configure_of[workflow] == tree, f"{name}: built in build/{configure_of[workflow]}, looked for in build/{tree}"


@pytest.mark.parametrize("checkout, built, notes", [
    ("8ebb411", "8ebb411", []),
    # Outside a checkout, without a stamp: nothing is known either way.
    ("unknown", None, []),
    ("8ebb411", None, ["the programs carry no build stamp (built without harness/run.py): what they were built "
                       "from is not known, and this result names the checkout's commit, 8ebb411"]),
    ("8ebb411", "713b4ed", ["the programs were built from 713b4ed, and the checkout is at 8ebb411: these figures "
                            "are that build's (run without --no-build to measure the checkout)"]),
    ("8ebb411-dirty", "8ebb411-dirty", ["the programs were built from a tree with changes not committed "
                                        "(8ebb411-dirty): no commit names what ran"]),
])
def test_a_run_says_which_build_it_ran(checkout, built, notes):
    assert programs.build_notes(checkout, built) == notes


@pytest.mark.parametrize("name, environ, settings", [
    # A reference program is run bound; parsum's programs place themselves.
    ("reference -O2", {}, {"OMP_PROC_BIND": "true"}),
    ("reference -O3 -march=native", {"OMP_NUM_THREADS": "4"}, {"OMP_PROC_BIND": "true"}),
    ("parsum64", {}, {}),
    ("parsum32", {}, {}),
    # A placement of the user's is every program's, the references' too.
    ("reference -O2", {"OMP_PROC_BIND": "false"}, {}),
    ("reference -O2", {"OMP_PLACES": "cores"}, {}),
    ("reference -O2", {"GOMP_CPU_AFFINITY": "0-3"}, {}),
    ("reference -O2", {"KMP_AFFINITY": "none"}, {}),
    # An empty setting places nothing.
    ("reference -O2", {"OMP_PROC_BIND": ""}, {"OMP_PROC_BIND": "true"}),
])
def test_each_program_runs_placed_as_a_careful_user_runs_it(name, environ, settings):
    assert programs.placement_of(name, environ) == settings


def test_a_reference_program_runs_with_its_placement_in_its_environment(tmp_path, monkeypatch):
    script = tmp_path / "prints_its_binding"
    script.write_text(f"#!/bin/sh\necho \"{programs.TOTAL} ${{OMP_PROC_BIND:-unset}}\"\n")
    script.chmod(0o755)
    monkeypatch.delenv("OMP_PROC_BIND", raising=False)
    monkeypatch.setattr(programs, "path", lambda root, name: str(script))
    with pytest.raises(programs.WrongResult, match="true"):
        programs.run_program("/nowhere", "reference -O2")
    with pytest.raises(programs.WrongResult, match="unset"):
        programs.run_program("/nowhere", "parsum64")
