import math

import pytest

import samples
import words


def test_summary_of_rounds():
    s = samples.summarize([60, 62, 64, 66, 100], threads=4, additions=2e10)
    assert (s["rounds"], s["median_ms"], s["min_ms"], s["max_ms"]) == (5, 64, 60, 100)
    assert (s["q1_ms"], s["q3_ms"]) == (62, 66)
    assert s["spread"] == pytest.approx(4 / 64)
    assert s["additions_per_second"] == pytest.approx(2e10 / 0.064)
    assert s["additions_per_second_per_thread"] == pytest.approx(2e10 / 0.064 / 4)


@pytest.mark.parametrize("rounds, spread", [([70], None), ([70, 80], None), ([70, 80, 90], 10 / 80)])
def test_too_few_rounds_have_no_spread(rounds, spread):
    assert samples.summarize(rounds, 1, 2e10)["spread"] == (None if spread is None else pytest.approx(spread))


def test_a_zero_time_has_no_rate():
    s = samples.summarize([0, 0, 0], 2, 2e10)
    assert s["additions_per_second"] is None and s["spread"] is None


def test_no_samples_is_an_error():
    with pytest.raises(ValueError):
        samples.summarize([], 1, 2e10)


@pytest.mark.parametrize("rounds, advice", [
    ([100, 101, 99, 100, 102], None),  # 2 % spread
    ([70, 85, 100, 115, 130], "--rounds 15"),  # 30 % spread
    ([70, 85, 100, 115, 130] * 3, "--rounds 30"),  # already 15 rounds: ask for more
])
def test_noise_warning_names_the_noisy_program(rounds, advice):
    warnings = words.noise_warnings([("parsum64", samples.summarize(rounds, 1, 2e10))])
    told = [w for w in warnings if "parsum64" in w and "--rounds" in w]
    assert (told[0].split("(")[1].split(")")[0] if told else None) == advice


def test_too_few_rounds_are_counted_for_each_program():
    warnings = words.noise_warnings([("parsum64", samples.summarize([100, 101, 102], 1, 2e10)),
                                       ("parsum32", samples.summarize([100], 1, 2e10)),
                                       ("limit", samples.summarize([90, 91], 1, 2e10))])
    assert warnings == ["too few rounds to judge a spread, so no difference can be told from noise: "
                        "parsum32 (1 round), limit (2 rounds); run --rounds 7 or more"]


def test_noisy_programs_share_one_line():
    noisy = [70, 85, 100, 115, 130]
    warnings = words.noise_warnings([(n, samples.summarize(noisy, 1, 2e10)) for n in ("a", "b", "c")]
                                      + [("quiet program", samples.summarize([100, 100, 100], 1, 2e10))])
    assert len(warnings) == 1
    assert "30% of a's median, 30% of b's median, 30% of c's median;" in warnings[0]
    assert "quiet program" not in warnings[0]


@pytest.mark.parametrize("count, noun, text", [(1, "round", "1 round"), (2, "round", "2 rounds"),
                                               (0, "thread", "0 threads"), (1, "thread", "1 thread")])
def test_plurals(count, noun, text):
    assert words.plural(count, noun) == text


def binomial_below(n, k):
    """P(B < k) for B ~ Binomial(n, 1/2), counted."""
    return sum(math.comb(n, i) for i in range(k)) / 2 ** n


@pytest.mark.parametrize("n", [7, 8, 9, 15, 20, 50, 200])
def test_the_headline_interval_is_the_median_s_order_statistics(n):
    # The largest k with P(B < k) <= 0.5 %: the k-th smallest and largest round.
    values = [1000 + 7 * i % n for i in range(n)]
    k = max((k for k in range(1, n + 1) if binomial_below(n, k) <= 0.005), default=None)
    expected = (sorted(values)[k - 1], sorted(values)[n - k]) if k else None
    assert samples.median_interval(values) == expected
    assert (expected is None) == (n < 8)


def test_slowed_rounds_widen_the_headline_figure_by_no_more_than_their_count():
    # 20 rounds at 1.00 of the limit, 3 of them slowed (one-sided): the
    # median and its interval stay at 1.00; a fourth moves the interval's end.
    limit = [100] * 20
    times = [100] * 17 + [120, 130, 140]
    value, interval = samples.headline(limit, times)
    assert value == 1.0 and interval == (1.0, 1.0) and samples.is_settled(value, interval)
    times[0] = 125
    value, interval = samples.headline(limit, times)
    assert value == 1.0 and interval[0] == 100 / 120 and not samples.is_settled(value, interval)


@pytest.mark.parametrize("values, expected", [
    # Every round read alike: the figure lies anywhere in its millisecond,
    # a twelfth of it squared.
    ([11] * 20, 1 / 12 / 11 ** 2),
    # Rounds half a millisecond apart, around 10.5: the readings straddle
    # the step and dither most of it away.
    ([10, 11] * 10, math.exp(-2 * math.pi ** 2 / 4) / 12 / 10.5 ** 2),
    # Rounds spread a fifth of a millisecond: most of the step is left.
    ([20] * 48 + [21, 19], 0.454 / 12 / 20 ** 2),
    # Rounds measured more finely than whole milliseconds.
    ([10.5, 10.25, 10.75], 0.0),
    ([], 0.0),
])
def test_whole_milliseconds_leave_a_run_its_own_rounding(values, expected):
    assert samples.quantized2(values) == pytest.approx(expected, rel=0.01, abs=1e-12)
