"""compare: runs of one machine side by side, judged by a real test of
chance, in ms and in limit / time; and a fleet of machines, one row each."""

import pytest

import compare
import results
import significance

FAST = [80, 81, 82, 83, 84]
SLOW = [100, 101, 102, 103, 104]


def cells(docs, program="parsum64", team="default"):
    return next(c for t, name, c in compare.rows(docs) if t == team and name == program)


def test_a_difference_beyond_chance_is_named():
    first, second = cells([results.document(SLOW), results.document(FAST)])
    assert first["median_ms"] == 102 and first["verdict"] == "within the noise"
    assert second["median_ms"] == 82 and abs(second["ratio"] - 82 / 102) < 1e-9
    assert second["verdict"] == "faster" and second["p"] < 0.01
    assert cells([results.document(FAST), results.document(SLOW)])[1]["verdict"] == "slower"


def test_rounds_that_interleave_are_within_the_noise_and_say_what_would_tell():
    docs = [results.document([100, 104, 98, 103, 101]), results.document([102, 99, 105, 100, 97])]
    assert cells(docs)[1]["verdict"] == "within the noise"
    # U of the first 2.5 + 4 + 1 + 4 + 3 = 14.5 of 25 (100 ties): r = 0.08, so
    # (2.5758 / 0.08)^2 / 6 = 172.8 rounds a side.
    assert "(0.99, within the noise, p 0.75; about 173 rounds a side would tell, if it is real)" in \
        "\n".join(compare.lines(docs, ["a", "b"]))


def test_too_few_rounds_get_no_verdict_and_say_how_many_are_needed():
    docs = [results.document([100, 101, 102, 103, 104]), results.document([50, 51, 52, 53])]
    assert cells(docs)[1]["verdict"] == "too few rounds"
    text = "\n".join(compare.lines(docs, ["a", "b"]))
    assert ("b has 4 rounds against a's 5: even rounds that do not overlap at all cannot reach p 0.01 "
            "(p 0.016 at best), so no verdict is given; 5 beside 5 would, or 5 a side") in text


def test_unequal_counts_that_can_tell_get_a_verdict():
    # 4 rounds against 6, fully apart: exact p 2 / C(10, 4) = 0.0095.
    docs = [results.document([100, 101, 102, 103, 104, 105]), results.document([50, 51, 52, 53])]
    cell = cells(docs)[1]
    assert cell["verdict"] == "faster" and round(cell["p"], 4) == 0.0095
    text = "\n".join(compare.lines(docs, ["a", "b"]))
    assert "faster, p 0.0095)" in text and "cannot reach" not in text


def test_limit_over_time_pairs_each_round_with_its_own_limit():
    # Busy rounds alternate: in them the limit took twice as long, the
    # program 1.6 times. Round by round 40 / 50 and 80 / 80, so the median is
    # 0.9; rounds paired in reverse would give 1.05 and the ratio of the
    # medians 60 / 65 = 0.92.
    doc = results.document([50, 80, 50, 80, 50, 80], limit=[40, 80, 40, 80, 40, 80])
    assert doc["runs"][0]["programs"]["parsum64"]["limit_over_time"] == pytest.approx(0.9)
    assert [c["limit_over_time"] for c in cells([doc, doc])] == [pytest.approx(0.9)] * 2


def test_each_cell_shows_its_own_runs_limit_over_time_and_its_direction():
    limit = [50, 51, 52, 53, 54]
    slow, fast = results.document(SLOW, limit=limit), results.document([60, 61, 62, 63, 64], limit=limit)
    first, second = cells([slow, fast])
    assert first["limit_over_time"] == pytest.approx(52 / 102)
    assert second["limit_over_time"] == pytest.approx(52 / 62)
    assert second["limit_verdict"] == "faster"
    first, second = cells([fast, slow])
    assert first["limit_over_time"] == pytest.approx(52 / 62)
    assert second["limit_over_time"] == pytest.approx(52 / 102)
    assert second["limit_verdict"] == "slower"


def test_a_busier_machine_moves_the_limit_not_limit_over_time():
    # Every round of b 1.4 times slower, the probe's and parsum64's alike.
    before = results.document(SLOW, limit=[50, 51, 52, 53, 54])
    after = results.document([int(x * 1.4) for x in SLOW], limit=[70, 71, 73, 74, 76])
    program = cells([before, after])[1]
    assert program["verdict"] == "slower"
    assert program["limit_verdict"] == "within the noise"
    text = "\n".join(compare.lines([before, after], ["a", "b"]))
    assert "default team: the machine was 1.40 times slower in b" in text
    assert "compare limit / time" in text


def test_a_team_missing_from_a_result_shows_as_absent():
    docs = [results.document(SLOW, [400, 401, 402, 403, 404]), results.document(FAST)]
    assert cells(docs, team=1)[1] is None
    text = "\n".join(compare.lines(docs, ["a", "b"]))
    assert "### OMP_NUM_THREADS=1" in text and "—" in text


def fleet(limits, **machine):
    return [results.document(SLOW, limit=[limit] * 5, host=f"node{i:02}", **machine) for i, limit in enumerate(limits)]


def test_a_fleet_gets_a_row_per_machine_and_its_outliers_flagged():
    docs = fleet([52, 51, 53, 52, 90, 52])
    assert compare.is_fleet(docs)
    labels = [d["machine"]["host"] for d in docs]
    text = "\n".join(compare.lines(docs, labels))
    assert "## parsum harness: fleet" in text
    assert "Test CPU (Zen 5), avx2: 6 machines" in text
    assert "| node04 | **90** ⚠ | **0.88** ⚠ |" in text
    assert "| node00 | 52 | 0.51 |" in text
    # One line for the machine, naming each flagged figure and which way it points.
    assert ("default team: node04 lies beyond 3 MAD of the machines like it (Test CPU (Zen 5), avx2): "
            "limit 90 ms against the group's 52 (slower); parsum64's limit / time 0.88 against the "
            "group's 0.51 (faster)") in text
    assert text.count("node04 lies beyond") == 1
    assert "node00 lies" not in text


def test_a_fast_outlier_is_called_faster():
    text = "\n".join(compare.lines(fleet([52, 51, 53, 52, 30]), ["a", "b", "c", "d", "e"]))
    assert "e lies beyond 3 MAD of the machines like it (Test CPU (Zen 5), avx2): limit 30 ms against the " \
           "group's 52 (faster)" in text


def test_machines_of_another_kind_are_judged_apart():
    # Four like machines and two of another CPU, twice as fast, and one of
    # the first CPU with another variant: no machine is an outlier.
    docs = (fleet([52, 51, 53, 52]) + fleet([26, 27], cpu_model="Other CPU", microarchitecture="Zen 4")
            + fleet([60], block_sum_variants={"parsum64": "sse2"}))
    labels = [f"m{i}" for i in range(len(docs))]
    text = "\n".join(compare.lines(docs, labels, fleet=True))
    assert "Test CPU (Zen 5), avx2: 4 machines" in text
    assert "Other CPU (Zen 4), avx2: 2 machines" in text and "Test CPU (Zen 5), sse2: 1 machine\n" in text
    assert "⚠ " not in text.split("differ by design")[1]
    assert "lies beyond" not in text
    assert ("with fewer than 3 machines of a kind no outlier can be told among them: Other CPU (Zen 4), avx2; "
            "Test CPU (Zen 5), sse2") in text
    # One rule for all would have flagged the fast machines and the other variant.
    assert significance.outliers([52, 51, 53, 52, 26, 27, 60]) == {4, 5, 6}


def test_a_quiet_fleet_has_no_outliers():
    text = "\n".join(compare.lines(fleet([52, 51, 53, 52]), ["a", "b", "c", "d"]))
    assert "⚠ " not in text.split("differ by design")[1] and "no outliers" in text


def test_no_fleet_compares_runs_of_hosts_whose_names_change():
    docs = [results.document(SLOW, host="container-1"), results.document(FAST, host="container-2")]
    assert compare.is_fleet(docs)
    text = "\n".join(compare.lines(docs, ["a", "b"], fleet=False))
    assert "## parsum harness: comparison" in text and "faster, p 0.0079" in text


def test_results_of_one_host_are_runs_not_a_fleet():
    assert not compare.is_fleet([results.document(SLOW), results.document(FAST)])
