"""compare: runs of one machine side by side, judged by a real test of
chance, in ms and in limit / time; and a fleet of machines, one row each."""

import compare
import results

FAST = [80, 81, 82, 83, 84]
SLOW = [100, 101, 102, 103, 104]


def cells(docs, program="parsum64", team="default"):
    return next(c for t, name, c in compare.rows(docs) if t == team and name == program)


def test_a_difference_beyond_chance_is_named():
    first, second = cells([results.document(SLOW), results.document(FAST)])
    assert first["median_ms"] == 102 and first["verdict"] == "no difference"
    assert second["median_ms"] == 82 and abs(second["ratio"] - 82 / 102) < 1e-9
    assert second["verdict"] == "faster" and second["p"] < 0.01
    assert cells([results.document(FAST), results.document(SLOW)])[1]["verdict"] == "slower"


def test_rounds_that_interleave_are_no_difference():
    assert cells([results.document([100, 104, 98, 103, 101]),
                  results.document([102, 99, 105, 100, 97])])[1]["verdict"] == "no difference"


def test_too_few_rounds_get_no_verdict_and_say_how_many_are_needed():
    docs = [results.document([100, 101, 102]), results.document([50, 51, 52])]
    assert cells(docs)[1]["verdict"] == "too few rounds"
    assert "run --rounds 5 or more" in "\n".join(compare.lines(docs, ["a", "b"]))


def test_a_busier_machine_moves_the_limit_not_limit_over_time():
    # Every round of b 1.4 times slower, the probe's and parsum64's alike.
    before = results.document(SLOW, limit=[50, 51, 52, 53, 54])
    after = results.document([int(x * 1.4) for x in SLOW], limit=[70, 71, 73, 74, 76])
    program = cells([before, after])[1]
    assert program["verdict"] == "slower"
    assert program["limit_verdict"] == "no difference"
    text = "\n".join(compare.lines([before, after], ["a", "b"]))
    assert "default team: the machine was 1.40 times slower in b" in text
    assert "compare limit / time" in text


def test_a_team_missing_from_a_result_shows_as_absent():
    docs = [results.document(SLOW, [400, 401, 402, 403, 404]), results.document(FAST)]
    assert cells(docs, team=1)[1] is None
    text = "\n".join(compare.lines(docs, ["a", "b"]))
    assert "### OMP_NUM_THREADS=1" in text and "—" in text


def fleet(limits):
    return [results.document(SLOW, limit=[limit] * 5, host=f"node{i:02}") for i, limit in enumerate(limits)]


def test_a_fleet_gets_a_row_per_machine_and_its_outliers_flagged():
    docs = fleet([52, 51, 53, 52, 90, 52])
    assert compare.is_fleet(docs)
    labels = [d["machine"]["host"] for d in docs]
    text = "\n".join(compare.lines(docs, labels))
    assert "## parsum harness: fleet" in text
    assert "| node04 | Test CPU (Zen 5) | avx2 | **90** ⚠ | **0.88** ⚠ |" in text
    assert "| node00 | Test CPU (Zen 5) | avx2 | 52 | 0.51 |" in text
    assert "node04's limit, 90, lies far from the fleet's median 52" in text
    assert "node00's limit" not in text


def test_a_quiet_fleet_has_no_outliers():
    text = "\n".join(compare.lines(fleet([52, 51, 53, 52]), ["a", "b", "c", "d"]))
    assert "⚠ " not in text.split("beyond the fleet's median")[1] and "no outliers" in text


def test_results_of_one_host_are_runs_not_a_fleet():
    assert not compare.is_fleet([results.document(SLOW), results.document(FAST)])
