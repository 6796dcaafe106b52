"""The build presets as a newcomer meets them: a workflow that builds a
program alone must leave no tree behind whose tests then pass without being
built, or fail as if the program were wrong."""

import json
import os

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

with open(os.path.join(ROOT, "CMakePresets.json")) as f:
    PRESETS = json.load(f)

CONFIGURE = {p["name"]: p for p in PRESETS["configurePresets"]}


def inherited(name, value_of):
    """value_of a configure preset, else of its first base that has one (None
    where none has)."""
    preset = CONFIGURE[name]
    value = value_of(preset)
    if value is not None:
        return value
    bases = preset.get("inherits", [])
    for base in [bases] if isinstance(bases, str) else bases:
        value = inherited(base, value_of)
        if value is not None:
            return value
    return None


def cache_variable(name, variable):
    return inherited(name, lambda preset: preset.get("cacheVariables", {}).get(variable))


def tree(name):
    return inherited(name, lambda preset: preset.get("binaryDir")).replace("${presetName}", name).replace(
        "${sourceDir}/", "")


def workflows(testing):
    """(workflow, its configure preset) of the workflows that run tests, or of those that do not."""
    return [(w["name"], w["steps"][0]["name"]) for w in PRESETS["workflowPresets"]
            if any(s["type"] == "test" for s in w["steps"]) == testing]


@pytest.mark.parametrize("workflow, configure", workflows(testing=False), ids=[w for w, _ in workflows(False)])
def test_a_workflow_without_tests_builds_in_a_tree_no_suite_uses(workflow, configure):
    suites = {tree(c): w for w, c in workflows(testing=True)}
    assert tree(configure) not in suites, (f"{workflow} builds in {tree(configure)}, the tree of the "
                                           f"{suites.get(tree(configure))} suite")
    assert cache_variable(configure, "PARSUM_BUILD_TESTS") == "OFF", (
        f"{workflow} configures tests it never builds in {tree(configure)}")


@pytest.mark.parametrize("test", PRESETS["testPresets"], ids=[t["name"] for t in PRESETS["testPresets"]])
def test_a_tree_without_tests_fails_its_test_preset(test):
    inherited = test
    while "execution" not in inherited and "inherits" in inherited:
        inherited = next(t for t in PRESETS["testPresets"] if t["name"] == inherited["inherits"])
    assert inherited.get("execution", {}).get("noTestsAction") == "error"
