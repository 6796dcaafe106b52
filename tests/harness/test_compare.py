"""compare: runs of one machine against the first, judged by the exact test
in ms and in limit / time, with the size of each change."""

import random

import pytest

import compare
import results

FAST = [80, 81, 82, 83, 84]
SLOW = [100, 101, 102, 103, 104]


def cells(docs, program="parsum64", team="default"):
    return next(c for t, name, c in compare.rows(docs) if t == team and name == program)


def text(docs, labels=("a", "b")):
    return "\n".join(compare.lines(docs, list(labels)))


def test_a_difference_beyond_chance_is_named_with_its_size():
    first, second = cells([results.document(SLOW), results.document(FAST)])
    assert first["ms"]["median"] == 102 and first["ms"]["verdict"] == "within the noise"
    assert second["ms"]["median"] == 82 and second["ms"]["ratio"] == pytest.approx(82 / 102)
    assert second["ms"]["verdict"] == "faster" and second["ms"]["p"] == pytest.approx(2 / 252)
    # The differences of a round of b and one of a run from -24 to -16 ms, -20 at the median; with 5
    # rounds a side the 99 % interval is all of them.
    assert second["ms"]["shift"] == pytest.approx(-20 / 102 * 100)
    assert "82 (median 0.80 of the base's, faster, p 0.0079, shift −19.6 % (99 % interval −23.5 … −15.7 %))" in text(
        [results.document(SLOW), results.document(FAST)])
    assert cells([results.document(FAST), results.document(SLOW)])[1]["ms"]["verdict"] == "slower"


def test_rounds_that_interleave_are_within_the_noise_with_the_change_and_its_interval():
    docs = [results.document([100, 104, 98, 103, 101]), results.document([102, 99, 105, 100, 97])]
    assert cells(docs)[1]["ms"]["verdict"] == "within the noise"
    assert "(median 0.99 of the base's, within the noise, p 0.73, shift −1.0 % (99 % interval −6.9 … +6.9 %))" in text(docs)
    assert "rounds a side would tell" not in text(docs)


def test_too_few_rounds_get_no_verdict_and_say_how_many_are_needed():
    docs = [results.document([100, 101, 102, 103, 104]), results.document([50, 51, 52, 53])]
    assert cells(docs)[1]["ms"]["verdict"] == "too few rounds"
    assert ("b has 4 rounds against a's 5: even rounds that do not overlap at all cannot reach p 0.01 "
            "(p 0.016 at best), so no verdict is given; 5 beside 5 would, or 5 a side") in text(docs)


def test_unequal_counts_that_can_tell_get_a_verdict():
    # 4 rounds against 6, fully apart: exact p 2 / C(10, 4) = 0.0095.
    docs = [results.document([100, 101, 102, 103, 104, 105]), results.document([50, 51, 52, 53])]
    cell = cells(docs)[1]["ms"]
    assert cell["verdict"] == "faster" and round(cell["p"], 4) == 0.0095
    assert "faster, p 0.0095" in text(docs) and "cannot reach" not in text(docs)


def test_limit_over_time_pairs_each_round_with_its_own_limit():
    # Busy rounds alternate: in them the limit took twice as long, the
    # program 1.6 times. Round by round 40 / 50 and 80 / 80, so the median is
    # 0.9; rounds paired in reverse would give 1.05.
    doc = results.document([50, 80, 50, 80, 50, 80], limit=[40, 80, 40, 80, 40, 80])
    assert doc["runs"][0]["programs"]["parsum64"]["limit_over_time"] == pytest.approx(0.9)
    assert [c["limit_over_time"]["median"] for c in cells([doc, doc])] == [pytest.approx(0.9)] * 2


def test_each_cell_judges_its_own_runs_limit_over_time():
    limit = [50, 51, 52, 53, 54]
    slow, fast = results.document(SLOW, limit=limit), results.document([60, 61, 62, 63, 64], limit=limit)
    first, second = cells([slow, fast])
    assert first["limit_over_time"]["median"] == pytest.approx(52 / 102)
    assert second["limit_over_time"]["median"] == pytest.approx(52 / 62)
    assert second["limit_over_time"]["verdict"] == "faster" and second["limit_over_time"]["shift"] > 0
    assert cells([fast, slow])[1]["limit_over_time"]["verdict"] == "slower"


@pytest.mark.parametrize("base, after, said", [
    # Every round of b 1.4 times slower, the probe's and parsum64's alike.
    # With 5 a side the 99 % interval spans every difference, 16 to 26 ms.
    ([50, 51, 52, 53, 54], [70, 71, 73, 74, 76], "default team: the machine was 40.4 % slower in b (its limit "
                                                 "moved +40.4 % (99 % interval +30.8 … +50.0 %), p 0.0079)"),
    # Its size is the shift's, not a ratio of medians. (Where the medians
    # tie, [46] * 4 + [50] * 7 against [50] * 7 + [54] * 4, p is 0.0097 but
    # the interval, +0.0 … +8.0 %, holds no change: nothing is named.)
    ([46] * 4 + [50] * 7, [50] * 3 + [54] * 8, "default team: the machine was 8.0 % slower in b (its limit moved "
                                               "+8.0 % (99 % interval +8.0 … +16.0 %), p < 0.001)"),
])
def test_a_machine_that_moved_says_which_way_and_by_how_much(base, after, said):
    before = results.document([2 * x for x in base], limit=base)
    later = results.document([2 * x for x in after], limit=after)
    assert said in text([before, later])
    assert "compare limit / time" in text([before, later])


def test_teams_and_programs_come_from_every_result():
    base = results.document(SLOW, [400, 401, 402, 403, 404])
    other = results.document(FAST)
    other["runs"][0]["programs"]["parsum32"] = dict(other["runs"][0]["programs"]["parsum64"])
    assert cells([base, other], team=1)[1] is None
    first, second = cells([base, other], program="parsum32")
    assert first is None and second["ms"]["median"] == 82
    shown = text([base, other])
    assert "### OMP_NUM_THREADS=1" in shown
    assert "| parsum32 | — | 82 (no base to judge by); limit / time 0.62 (no base to judge by) |" in shown
    # A team only the second result has.
    assert cells([other, base], team=1)[0] is None


@pytest.mark.parametrize("program, crowded, said", [
    # Every round above its own probe's: the probe missed its peak.
    ([45, 46, 47, 48, 49], 0.0, "parsum64 ran at 1.11 of the limit: the probe missed the peak there"),
    # Above in the median, but a quarter of the rounds at or below 1.00:
    # noise, not a missed peak.
    ([45, 47, 50, 52, 49], 0.0, "parsum64 ran at 1.02 of the limit, within its rounds' noise of it"),
    # Beside other runnable tasks in every round: a disturbed measurement.
    ([45, 46, 47, 48, 49], 3.0, "parsum64 ran at 1.11 of the limit, more than the machine can: its rounds were "
                                "disturbed (5 of 5 rounds ran beside other runnable tasks"),
])
def test_a_program_above_its_limit_is_noted_in_the_words_of_its_own_run(program, crowded, said):
    limit = [50] * 5 if program[2] == 50 else [50, 51, 52, 53, 54]
    above = results.document(program, limit=limit)
    above["runs"][0]["rounds"] = [{"seconds": 1.0, "others_runnable": crowded, "steal": 0.0, "cpu_pressure": None,
                                   "clock_ghz": 3.0}] * 5
    notes = [line for line in text([results.document(SLOW), above]).splitlines() if "of the limit" in line]
    assert len(notes) == 1 and notes[0].startswith("default team, in b: " + said)


def test_cells_as_json_and_the_gate():
    docs = [results.document(SLOW, limit=[50] * 5), results.document([110, 111, 112, 113, 114], limit=[50] * 5)]
    found = compare.cells_json(docs, ["a", "b"])
    over = next(c for c in found if c["program"] == "parsum64" and c["figure"] == "limit / time")
    assert over["verdict"] == "slower" and over["shift"] == pytest.approx(-9.0, abs=0.5)
    assert over["base"] == "a" and over["result"] == "b" and len(over["interval"]) == 2
    for key in ("team", "base_median", "median", "ratio", "p"):
        assert key in over
    assert compare.gated(found, "slower") == [over]
    assert compare.gated(found, "either") == [over]
    assert compare.gated(found, "faster") == []
    assert compare.gated(found, "slower", threshold=5) == [over]
    assert compare.gated(found, "slower", threshold=15) == []


def fleet(limits, threads=4, **machine):
    return [results.document(SLOW, limit=[limit] * 5, host=f"node{i:02}", threads=threads, **machine)
            for i, limit in enumerate(limits)]


def test_compare_compares_whatever_the_hosts():
    # Eight nodes and a re-run of one: nine columns against the first, never a fleet.
    docs = fleet([52] * 8) + [results.document(FAST, host="node00")]
    shown = text(docs, [f"r{i}" for i in range(9)])
    assert "## parsum harness: comparison" in shown and "lies far" not in shown
    assert cells(docs)[8]["ms"]["verdict"] == "faster"


def test_default_teams_of_other_sizes_are_shown_with_both_sizes_and_not_judged():
    # 15 threads against 2: "the machine was 543.6 % slower" and every cell
    # slower, were they judged.
    base = results.document(FAST, threads=15)
    other = results.document([500, 501, 502, 503, 504], limit=[60, 61, 62, 63, 64], threads=2)
    shown = text([base, other])
    assert "the machine was" not in shown and "slower" not in shown
    assert "| parsum64 | 82; limit / time 0.62 | 502 (a team of 2 threads against the base's 15: not judged); " \
           "limit / time 0.12 (a team of 2 threads against the base's 15: not judged) |" in shown
    judged = {(c["program"], c["figure"]): c for c in compare.cells_json([base, other], ["a", "b"])}
    assert judged[("parsum64", "limit / time")]["judged"] is False
    assert (judged[("parsum64", "ms")]["threads"], judged[("parsum64", "ms")]["base_threads"]) == (2, 15)
    assert compare.gated(list(judged.values()), "either") == []


@pytest.mark.parametrize("rounds, slower, pairs, ms_at_least, ratio_at_least", [
    # Whole milliseconds at about 50 ms, rounds slowed 1 % by what else ran
    # (results.measured_pair): the slowdowns a CI gate is there to catch.
    (20, 1.02, 60, 0.95, 0.90),
    (50, 1.01, 20, 0.85, 0.0),
])
def test_a_small_slowdown_is_named(rounds, slower, pairs, ms_at_least, ratio_at_least):
    rng = random.Random(rounds)
    named = [0, 0]
    for _ in range(pairs):
        base, after = results.measured_pair(rng, rounds, slower)
        c = compare.cell(base["runs"][0], after["runs"][0], "parsum64")
        named[0] += c["ms"]["verdict"] == "slower"
        named[1] += c["limit_over_time"]["verdict"] == "slower"
    assert named[0] >= ms_at_least * pairs and named[1] >= ratio_at_least * pairs


def test_healthy_pairs_are_almost_never_named():
    rng = random.Random(1)
    named = 0
    for _ in range(300):
        base, after = results.measured_pair(rng, 20, 1.0)
        c = compare.cell(base["runs"][0], after["runs"][0], "parsum64")
        named += c["ms"]["verdict"] in ("slower", "faster") or c["limit_over_time"]["verdict"] in ("slower", "faster")
    assert named <= 6
