import json

import pytest

import report
import results


def test_limit_is_the_best_width():
    run = results.document([60, 61, 62])["runs"][0]
    assert run["limit"]["best_width"] == "avx2" and run["limit"]["median_ms"] == 52
    assert run["programs"]["parsum64"]["limit_over_time"] == pytest.approx(52 / 61)


def test_json_round_trip(tmp_path):
    doc = results.document([60, 61, 62], [210, 212, 214])
    path = tmp_path / "a.json"
    report.save(doc, path)
    assert report.load(path) == json.loads(json.dumps(doc))
    assert report.missing_fields(doc) == []


@pytest.mark.parametrize("damage, message", [
    (lambda d: d.pop("machine"), "missing machine"),
    (lambda d: d["runs"][0]["programs"]["parsum64"].pop("samples"), "samples"),
    (lambda d: d.update(schema_version=99), "schema version"),
])
def test_load_refuses_what_is_not_a_whole_result(tmp_path, damage, message):
    doc = results.document([60, 61, 62])
    damage(doc)
    path = tmp_path / "b.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match=message):
        report.load(path)


# The fixture's limit is avx2's rounds, 50, 52 and 54 ms.
@pytest.mark.parametrize("parsum64, fails, noted", [
    ([20, 21, 22], True, False),    # every round far below the limit: additions skipped
    ([30, 31, 40], False, False),   # its slowest round is within 1.5x of the limit's fastest
    ([60, 61, 62], False, False),   # at the limit
    ([20], False, True),            # one round cannot tell skipping from a disturbed probe
])
def test_only_rounds_far_faster_than_the_limit_fail_the_run(parsum64, fails, noted):
    failures, notes = report.checks(results.document(parsum64)["runs"][0])
    assert bool(failures) == fails and all("skipped" in f for f in failures)
    assert any("too few to tell" in n for n in notes) == noted


def test_the_table_shows_every_program_and_the_team_formation():
    text = "\n".join(report.run_table(results.document([60, 61, 62])["runs"][0], results.MACHINE))
    for expected in ("limit (probe, avx2)", "| parsum64 | 61 |", "forming the team alone", "sse2 91 ms"):
        assert expected in text
