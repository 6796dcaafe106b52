"""The Mann-Whitney U test, the Hodges-Lehmann shift and its interval, each
against an oracle written here: every split of the pooled rounds, counted
one by one; and the fleet's outlier rule."""

import itertools
import math
import random
import statistics

import pytest

import significance


def u_of(a, b):
    return sum((x > y) + 0.5 * (x == y) for x in a for y in b)


def enumerated_p(a, b):
    """The exact two-sided p: twice the share of all splits of the pooled
    rounds into len(a) and len(b) whose U lies at or beyond the one seen, on
    the smaller of its two sides (at most 1). A
    split's U is the count of pairs its first side wins, ties one half: the
    pooled rounds each win over the rounds below them and tie with their
    equals, so U is the sum of those wins over the first side, less what
    the side wins over itself."""
    pool, n1, n2 = list(a) + list(b), len(a), len(b)
    wins = [sum((x > y) + 0.5 * (x == y) for y in pool) - 0.5 for x in pool]  # less its tie with itself
    own = n1 * (n1 - 1) / 2  # the pairs within the side: each won by one of them, or tied half each
    seen = u_of(a, b)
    splits = list(itertools.combinations(range(len(pool)), n1))
    us = [sum(wins[i] for i in chosen) - own for chosen in splits]
    below = sum(u <= seen + 1e-9 for u in us)
    above = sum(u >= seen - 1e-9 for u in us)
    return min(1.0, 2 * min(below, above) / len(splits))


CASES = [
    # Every round of b below every round of a, with ties inside each side.
    ([130, 130, 131, 132, 133], [120, 121, 121, 122, 124]),
    ([100, 200, 200, 200, 200, 200], [200, 300, 300, 400, 400, 400]),
    ([100] * 5, [90] * 5),
    # Complete separation with one tie between the sides, 5 against 5 and 4 against 6.
    ([10, 11, 12, 13, 14], [14, 15, 16, 17, 18]),
    ([10, 11, 12, 13], [13, 14, 15, 16, 17, 18]),
    ([46] * 4 + [50] * 7, [50] * 7 + [54] * 4),
    ([1, 3, 5, 7, 9], [2, 4, 6, 8, 10]),
    ([1, 2, 2, 3, 3, 3], [3, 4, 4, 5, 5, 6]),
    ([5] * 7 + [9] * 4, [1] * 4 + [5] * 7),
    ([1, 2, 3], [4, 5, 6]),
    ([5, 5, 5], [5, 5, 5]),
    ([7], [3, 4, 5, 6, 8, 9, 10]),
]


@pytest.mark.parametrize("a, b", CASES)
def test_the_p_value_is_the_exact_one_with_ties(a, b):
    u, p = significance.mann_whitney(a, b)
    assert u == u_of(a, b)
    assert p == pytest.approx(enumerated_p(a, b), rel=1e-12)
    assert p >= significance.best_p(len(a), len(b)) - 1e-15


@pytest.mark.parametrize("a, b, said", [
    # Each of these the normal approximation got wrong.
    ([130, 130, 131, 132, 133], [120, 121, 121, 122, 124], "faster"),        # exact p 0.0079
    ([100, 200, 200, 200, 200, 200], [200, 300, 300, 400, 400, 400], "within the noise"),  # exact p 0.013
    ([100] * 5, [90] * 5, "faster"),                                          # 0.0079, not 0.0040
    # Apart but for one tie: 4 / 252 = 0.016 and 3 / 210 = 0.014, where
    # rounds wholly apart give 0.0079 and 0.0095.
    ([10, 11, 12, 13, 14], [14, 15, 16, 17, 18], "within the noise"),
    ([10, 11, 12, 13], [13, 14, 15, 16, 17, 18], "within the noise"),
    ([100, 104, 98, 103, 101], [102, 99, 105, 100, 97], "within the noise"),
    ([100, 101, 102], [50, 51, 52], "too few rounds"),  # 3 a side cannot reach p 0.01 however far apart
])
def test_verdict(a, b, said):
    assert significance.verdict(a, b)[0] == said


@pytest.mark.parametrize("a, b, p", [
    # Ties that fall unevenly: "as far from the middle" counted one tail
    # only (0.0091, 0.0051) and named a change its interval did not bear.
    ([100, 101, 102, 102, 103, 103, 105], [104, 107, 107, 109], None),
    ([100] * 7 + [101, 103, 103, 104], [102, 104, 105, 105], None),
    # Below the floor the counts allow (0.0048 against 2 / 210).
    ([100, 101, 100, 103], [107, 108, 105, 108, 106, 106], 2 / 210),
    # 4 against 5 cannot tell, ties or not: twice the one split, 2 / 126.
    ([60, 61, 62, 63], [50] * 5, 2 / 126),
])
def test_the_p_value_never_beats_the_floor_nor_its_interval(a, b, p):
    _, got = significance.mann_whitney(a, b)
    assert got >= significance.best_p(len(a), len(b)) - 1e-15
    if p is not None:
        assert got == pytest.approx(p)
    said, _ = significance.verdict(a, b)
    assert said not in ("faster", "slower") or not holds_zero(significance.shift(a, b)[1])


def holds_zero(interval):
    (low, high), (low_open, high_open) = interval, significance.interval_open(interval)
    return (low < 0 < high) or (low == 0 and not low_open) or (high == 0 and not high_open)


def enumerated_interval(a, b):
    """The shifts d that enumerated_p does not reject with b moved by -d,
    walked state by state: each distinct difference y - x, and each gap
    between two (where no round of b meets one of a). (low, high, whether
    each end lies outside: a gap's end is the difference beside it)."""
    steps = sorted({y - x for x in a for y in b})
    states = [(steps[0] - 10, True)]
    for i, d in enumerate(steps):
        states += [(d, False), ((d + steps[i + 1]) / 2 if i + 1 < len(steps) else d + 10, True)]
    accepted = [i for i, (d, _) in enumerate(states)
                if enumerated_p(a, [y - d for y in b]) >= significance.ALPHA]
    assert accepted == list(range(accepted[0], accepted[-1] + 1)), "the accepted shifts have a hole"
    low, high = accepted[0], accepted[-1]
    return (steps[(low - 1) // 2] if states[low][1] else states[low][0],
            steps[high // 2] if states[high][1] else states[high][0], states[low][1], states[high][1])


@pytest.mark.parametrize("a, b", CASES[:9] + [
    ([5] * 7 + [9] * 4, [1] * 4 + [5] * 7),
    ([100, 101, 102, 102, 103, 103, 105], [104, 107, 107, 109]),
    ([50, 50, 51, 50, 51, 50], [51, 52, 51, 51, 52, 51]),
])
def test_the_interval_is_every_shift_the_exact_test_accepts(a, b):
    assert significance.accepted_shifts(a, b) == pytest.approx(enumerated_interval(a, b))


def test_a_verdict_is_named_exactly_where_its_interval_leaves_out_no_change():
    # Whole-millisecond rounds of random cells, 2 to 12 a side: the verdict
    # and the interval are one test, so they never disagree, and ties cost
    # no verdict that the p-value bears. Cells of up to 7 a side are also
    # walked against the enumerated test.
    rng = random.Random(38)
    named = 0
    for case in range(1500):
        a = [rng.randint(100, 106) for _ in range(rng.randint(2, 12))]
        b = [rng.randint(100, 106) + rng.choice((0, 0, 2, 4)) for _ in range(rng.randint(2, 12))]
        said, p = significance.verdict(a, b)
        if said == "too few rounds":
            continue
        interval = significance.shift(a, b)[1]
        assert (said in ("faster", "slower")) == (p < significance.ALPHA) == (not holds_zero(interval)), (a, b)
        if said in ("faster", "slower"):
            named += 1
            assert (said == "slower") == (interval[0] >= 0), (a, b)
            assert p >= significance.best_p(len(a), len(b)) - 1e-15
        if case % 10 == 0 and len(a) <= 7 and len(b) <= 7:
            assert significance.accepted_shifts(a, b) == pytest.approx(enumerated_interval(a, b)), (a, b)
    assert named > 50


@pytest.mark.parametrize("smaller_is_better, forward, backward", [(True, "faster", "slower"),
                                                                  (False, "slower", "faster")])
def test_the_direction_is_the_intervals(smaller_is_better, forward, backward):
    a, b = [100, 101, 102, 103, 104, 105, 106], [90, 91, 92, 93, 94, 95, 96]
    assert significance.verdict(a, b, smaller_is_better)[0] == forward
    assert significance.verdict(b, a, smaller_is_better)[0] == backward
    # Equal medians (5), b's rounds lower, p below 0.01: no shift at all is
    # rejected, so the interval ends at 0 without holding it, and the change
    # is named, the way the interval lies.
    a, b = [5] * 7 + [9] * 4, [1] * 4 + [5] * 7
    assert significance.mann_whitney(a, b)[1] < significance.ALPHA
    interval = significance.shift(a, b)[1]
    assert interval[1] == 0 and significance.interval_open(interval) == (False, True)
    assert significance.verdict(a, b, smaller_is_better)[0] == forward


def test_large_samples_take_the_approximation_never_below_the_best_p():
    a, b = [1] * 60, [2] * 60
    assert significance.mann_whitney(a, b)[1] >= significance.best_p(60, 60)
    # Beyond the exact limit the answer stays close to the exact test's.
    rng = random.Random(3)
    a = [rng.randint(90, 110) for _ in range(51)]
    b = [rng.randint(93, 113) for _ in range(51)]
    approx = significance.mann_whitney(a, b)[1]
    significance_exact = significance.EXACT_PAIRS
    try:
        significance.EXACT_PAIRS = 51 * 51
        exact = significance.mann_whitney(a, b)[1]
    finally:
        significance.EXACT_PAIRS = significance_exact
    assert approx == pytest.approx(exact, rel=0.1)


@pytest.mark.parametrize("n1, n2, best, can", [
    (4, 6, 2 / 210, True),    # C(10, 4) = 210: 0.0095
    (6, 4, 2 / 210, True),
    (4, 5, 2 / 126, False),   # 0.0159
    (5, 5, 2 / 252, True),
    (3, 9, 2 / 220, True),    # 0.0091
    (3, 8, 2 / 165, False),   # 0.0121
    (2, 19, 2 / 210, True),
    (2, 18, 2 / 190, False),
    (1, 199, 2 / 200, False),  # exactly 0.01 is not below it
    (1, 200, 2 / 201, True),
])
def test_too_few_rounds_is_decided_by_both_counts(n1, n2, best, can):
    assert significance.best_p(n1, n2) == pytest.approx(best)
    assert significance.can_tell(n1, n2) == can
    apart = significance.verdict(list(range(1000, 1000 + n1)), list(range(n2)))
    assert apart[0] == ("faster" if can else "too few rounds")
    if can:
        assert apart[1] == pytest.approx(best)


@pytest.mark.parametrize("beside, needed", [(1, 200), (2, 19), (3, 9), (4, 6), (5, 5), (6, 4), (9, 3), (19, 2)])
def test_says_how_many_rounds_would_tell(beside, needed):
    assert significance.rounds_to_tell(beside) == needed


def enumerated_interval_rank(n1, n2, alpha):
    """The largest k with P(U < k) <= alpha / 2, U counted over every split of
    n1 + n2 distinct values; None below 1."""
    # Values 0 .. n - 1: a chosen value v wins over the v below it, less
    # the chosen ones among them.
    us = [sum(chosen) - n1 * (n1 - 1) // 2 for chosen in itertools.combinations(range(n1 + n2), n1)]
    k = 0
    while sum(u < k + 1 for u in us) / len(us) <= alpha / 2:
        k += 1
    return k or None


@pytest.mark.parametrize("n1, n2", [(5, 5), (4, 6), (7, 7), (6, 9), (3, 3), (9, 9)])
def test_the_interval_comes_from_the_u_distribution(n1, n2):
    assert significance.interval_rank(n1, n2) == enumerated_interval_rank(n1, n2, significance.ALPHA)


def counted_interval_rank(n1, n2, alpha):
    """enumerated_interval_rank where splits are too many to list: U's
    distribution counted by its recurrence, f(a, b, u) = f(a - 1, b, u - b)
    + f(a, b - 1, u)."""
    ways = {(0, b): [1] for b in range(n2 + 1)}
    for a in range(1, n1 + 1):
        ways[(a, 0)] = [1]
        for b in range(1, n2 + 1):
            counts = [0] * (a * b + 1)
            for u, c in enumerate(ways[(a, b - 1)]):
                counts[u] += c
            for u, c in enumerate(ways[(a - 1, b)]):
                counts[u + b] += c
            ways[(a, b)] = counts
    total, below, k = math.comb(n1 + n2, n1), 0, 0
    while below + ways[(n1, n2)][k] <= alpha / 2 * total:
        below += ways[(n1, n2)][k]
        k += 1
    return k or None


def test_the_interval_is_the_exact_one_up_to_exact_pairs_pairs():
    # 50 a side are EXACT_PAIRS pairs: still the exact distribution (878),
    # where the normal approximation would say 876.
    assert significance.EXACT_PAIRS == 2500
    assert significance.interval_rank(50, 50) == counted_interval_rank(50, 50, significance.ALPHA) == 878


def test_beyond_the_exact_pairs_the_approximation_is_continuity_corrected():
    a = [float(v) for v in range(60)]
    b = [v + 10.5 for v in range(60)]
    u, p = significance.mann_whitney(a, b)
    mean, sd = 60 * 60 / 2, math.sqrt(60 * 60 / 12 * 121)
    assert p == pytest.approx(math.erfc((abs(u - mean) - 0.5) / sd / math.sqrt(2)), rel=1e-12)
    assert p != pytest.approx(math.erfc(abs(u - mean) / sd / math.sqrt(2)), rel=1e-4)


@pytest.mark.parametrize("a, b", [
    ([100, 101, 102, 103, 104, 105, 106], [103, 104, 105, 106, 107, 108, 110]),
    ([46] * 4 + [50] * 7, [50] * 7 + [54] * 4),
    ([200, 210, 190, 205, 199, 201, 220, 198, 202], [180, 185, 190, 181, 179, 200, 183, 188, 184]),
])
def test_the_shift_and_its_interval(a, b):
    differences = sorted(y - x for x in a for y in b)
    k = enumerated_interval_rank(len(a), len(b), significance.ALPHA)
    middle = statistics.median(a)
    estimate, interval = significance.shift(a, b)
    assert estimate == pytest.approx(100 * statistics.median(differences) / middle)
    assert interval == pytest.approx((100 * differences[k - 1] / middle, 100 * differences[-k] / middle))
    assert interval[0] <= estimate <= interval[1]


def test_too_few_rounds_give_a_shift_without_an_interval():
    # 3 against 3: even the extremes are 1 in 20 a side, not 1 in 200.
    estimate, interval = significance.shift([100, 101, 102], [110, 111, 112])
    assert estimate == pytest.approx(100 * 10 / 101) and interval is None


@pytest.mark.parametrize("a, b, run2, p_rounds", [
    # 5 % slower, sure by the rounds, and still sure beside a run-to-run
    # spread of 1 %.
    ([100] * 10, [105] * 10, 1.0, 1e-6),
    # The same beside a spread of 2.5 %: no longer sure.
    ([100] * 10, [105] * 10, 6.25, 1e-6),
    # The rounds' own p stays the floor however sure the means look.
    ([100] * 5, [110] * 5, 0.3, 2 / 252),
    # Half a millisecond slower at 50: the shift of whole milliseconds is
    # 0, the mean sees it.
    ([50] * 10 + [51] * 10, [50] * 5 + [51] * 15, 0.01, 0.001),
    # A difference the rounds barely see stays within the noise.
    ([100, 101, 102] * 4, [101, 102, 103] * 4, 1.0, 0.2),
])
def test_what_differs_from_run_to_run_widens_the_verdict_and_its_interval_agrees(a, b, run2, p_rounds):
    change, interval, p = significance.widened(a, b, run2, p_rounds)
    assert change == pytest.approx(100 * (statistics.fmean(b) / statistics.fmean(a) - 1))
    assert p >= p_rounds
    assert (p < significance.ALPHA) == (not interval[0] <= 0 <= interval[1])
    # The rounds' own standard error, the one their p implies, and the run's
    # spread in quadrature.
    if 0 < p_rounds < 1:
        rounds_se = abs(change) / -statistics.NormalDist().inv_cdf(p_rounds / 2)
        assert interval[1] - change == pytest.approx(significance.Z * math.hypot(rounds_se, math.sqrt(run2)))


@pytest.mark.parametrize("a, b, run2, sure", [
    ([100] * 10, [105] * 10, 1.0, True),
    ([100] * 10, [105] * 10, 6.25, False),
    ([50] * 10 + [51] * 10, [50] * 5 + [51] * 15, 0.01, True),
])
def test_a_run_to_run_spread_names_only_changes_beyond_it(a, b, run2, sure):
    assert (significance.widened(a, b, run2, 1e-6)[2] < significance.ALPHA) == sure


def test_a_run_to_run_spread_too_small_to_show_leaves_the_rounds_test_alone():
    assert significance.widened([100] * 10, [105] * 10, 0.04 ** 2, 1e-6) is None
    # So do rounds that show no difference at all.
    assert significance.widened([100] * 10, [100] * 10, 1.0, 1.0) is None


def test_an_interval_at_one_minus_alpha_covers_the_true_shift_that_often():
    # No shift at all, 9 rounds a side: the 99 % interval misses 0 about 1 % of the time.
    rng = random.Random(7)
    trials = 2000
    missed = 0
    for _ in range(trials):
        a = [rng.gauss(100, 5) for _ in range(9)]
        b = [rng.gauss(100, 5) for _ in range(9)]
        low, high = significance.shift(a, b)[1]
        missed += not (low <= 0 <= high)
    assert missed / trials < 0.02


@pytest.mark.parametrize("t, df, p", [
    (2.0, 10, 0.07339), (2.228139, 10, 0.05), (12.7062, 1, 0.05), (4.302653, 2, 0.05), (9.924843, 2, 0.01),
    (1.959964, 10**7, 0.05), (0.0, 5, 1.0), (3.355387, 8, 0.01), (math.inf, 3, 0.0),
])
def test_the_t_distribution(t, df, p):
    assert significance.t_p(t, df) == pytest.approx(p, rel=2e-4, abs=1e-15)


@pytest.mark.parametrize("p_values, rejected", [
    ([0.001, 0.002, 0.04], {0, 1}),        # 0.001 <= 0.01 / 3, 0.002 <= 0.01 / 2, 0.04 > 0.01
    ([0.001, 0.004, 0.04], {0, 1}),        # 0.004 > 0.01 / 3 (Bonferroni's at every step), <= 0.01 / 2
    ([0.006, 0.001, 0.02], {1}),           # the second smallest, 0.006, is above 0.01 / 2
    ([0.003, 0.003, 0.003], {0, 1, 2}),    # 0.003 <= 0.01 / 3 at once
    ([0.5], set()), ([], set()),
])
def test_holm_steps_down_over_the_whole_family(p_values, rejected):
    assert significance.holm(p_values) == rejected


def machines_of(values, se=0.003, rounds=9, resolution=0.0):
    """A column of figures (the logs of their values), each with the same
    standard error of its rounds."""
    return [None if v is None else (math.log(v), se, rounds, resolution) for v in values]


@pytest.mark.parametrize("pools, flagged", [
    # One machine slow beyond both the spread between machines and its own
    # rounds' noise; one fast one as suspicious.
    ([[machines_of([1.00, 1.01, 0.99, 1.00, 1.01, 0.80])]], {(0, 0, 5)}),
    ([[machines_of([1.00, 1.01, 0.99, 1.00, 1.01, 1.25])]], {(0, 0, 5)}),
    # Within its own rounds' noise, however well the others agree.
    ([[machines_of([1.00, 1.00, 1.00, 1.00, 0.99], se=0.004)]], set()),
    ([[machines_of([1.00, 1.00, 1.00, 1.00, 0.90], se=0.004)]], {(0, 0, 4)}),
    # Beyond its rounds' noise, but not beyond machines that spread 3 %.
    ([[machines_of([1.00, 1.03, 0.97, 1.02, 0.98, 1.04, 0.96, 0.92])]], set()),
    # Four machines, one 10 % off: the machine tested does not widen the
    # spread it is judged by, and a pool of columns gives it its degrees of
    # freedom. In one column alone its two others' spread can tell nothing,
    # but healthy machines of a kind agree within about 1 % (the prior), and
    # three that do hold one 10 % off beyond it; three that spread 5 % do not.
    ([[machines_of([1.00, 1.01, 0.99, 0.90])] * 6], {(0, c, 3) for c in range(6)}),
    ([[machines_of([1.00, 1.01, 0.99, 0.90])]], {(0, 0, 3)}),
    ([[machines_of([1.00, 1.05, 0.95, 0.90])]], set()),
    # Two machines: no majority to judge by; a machine without the figure.
    ([[machines_of([1.0, 1.5])]], set()),
    ([[machines_of([1.00, None, 1.01, 0.99, 1.00, 1.30])]], {(0, 0, 5)}),
    # Whole milliseconds: a value may be anywhere within its resolution,
    # which no spread of rounds that agree to the millisecond can narrow.
    # (10 % off at a resolution of 10 %, 1 ms at 10 ms: healthy machines of
    # a kind spread a few percent anyway.)
    ([[machines_of([1.00, 1.00, 1.00, 1.00, 1.00, 1.10], se=0.0, resolution=0.10)]], set()),
    ([[machines_of([1.00, 1.00, 1.00, 1.00, 1.00, 1.10], se=0.0, resolution=0.0)]], {(0, 0, 5)}),
])
def test_outliers_beyond_the_spread_between_machines_and_their_own_rounds(pools, flagged):
    assert significance.outliers(pools) == flagged


def test_a_large_healthy_fleet_flags_almost_none():
    # 1000 machines of one kind, each figure 3 % apart from machine to
    # machine on its own: Holm's correction over the 5000 figures holds the
    # flags down; a machine far off is still found among them.
    rng = random.Random(11)
    columns = [machines_of([rng.gauss(1, 0.03) for _ in range(1000)]) for _ in range(5)]
    assert len(significance.outliers([columns])) <= 1
    columns[2][500] = (math.log(1.25), 0.003, 9, 0.0)
    assert (0, 2, 500) in significance.outliers([columns])


def test_subset_sums_count_every_subset():
    weights = [2, 3, 3, 5, 8, 8, 8]
    expected = {}
    for chosen in itertools.combinations(weights, 3):
        expected[sum(chosen)] = expected.get(sum(chosen), 0) + 1
    assert significance.subset_sums(weights, 3) == expected
    assert sum(significance.subset_sums(list(range(1, 41)), 20).values()) == math.comb(40, 20)


@pytest.mark.parametrize("listed_at_end", [0, 3, 200])
def test_a_difference_selected_without_listing_them_is_the_one_listing_gives(monkeypatch, listed_at_end):
    # Whole milliseconds (many ties), distinct ratios, and few values one
    # of which is tiny: every rank the shift and its interval ask for, and
    # some at random, against sorting every difference; with the listing at
    # the end made small, so that the draws and the passes do the work.
    monkeypatch.setattr(significance, "LISTED_AT_END", listed_at_end)
    draw = random.Random(listed_at_end)
    kinds = [lambda: draw.randint(90, 110), lambda: 3 * draw.random(), lambda: draw.choice([1.1, 2.2, 3.3, 1e-9])]
    for case in range(150):
        make = kinds[case % 3]
        a = [make() for _ in range(draw.randint(1, 50))]
        b = [make() + 0.5 for _ in range(draw.randint(1, 50))]
        listed = sorted(y - x for x in a for y in b)
        n = len(listed)
        for k in {0, n - 1, (n - 1) // 2, n // 2, draw.randrange(n)}:
            assert significance.difference_at(a, b, k) == listed[k], (a, b, k)


def test_the_shift_of_many_rounds_is_the_one_every_difference_gives(monkeypatch):
    draw = random.Random(5)
    a = [draw.randint(95, 110) / draw.randint(95, 110) for _ in range(700)]
    b = [draw.randint(96, 111) / draw.randint(95, 110) for _ in range(600)]
    selected = significance.shift(a, b)
    monkeypatch.setattr(significance, "LISTED_PAIRS", len(a) * len(b))
    assert significance.shift(a, b) == selected
    middle = statistics.median(a)
    assert selected[0] == 100 * statistics.median(y - x for x in a for y in b) / middle


@pytest.mark.parametrize("a, b, p", [
    # Exactly EXACT_PAIRS pairs: still the exact test. One round tied with
    # the 5 lowest of 2500 lies at mid-rank 3.5 of 2501, at or below which
    # 6 of the 2501 places lie: 12 / 2501, where the approximation says 0.0008.
    ([1], [1] * 5 + [2] * 2495, 12 / 2501),
    # Beyond, the approximation, never below the floor the counts allow:
    # one round against 2600 tied is at best 2 / 2601, not the z of 51
    # sigmas a tie-corrected variance gives.
    ([1], [2] * 2600, 2 / 2601),
])
def test_the_exact_test_reaches_its_limit_and_the_approximation_its_floor(a, b, p):
    assert significance.EXACT_PAIRS == 2500
    assert significance.mann_whitney(a, b)[1] == pytest.approx(p, rel=1e-9)


@pytest.mark.parametrize("n1, n2", [(500, 501), (1, 1500), (3, 1200)])
def test_the_floor_beyond_a_thousand_rounds_is_still_both_tails(n1, n2):
    assert significance.best_p(n1, n2) == pytest.approx(2 / math.comb(n1 + n2, n1), rel=1e-9)


def test_beyond_the_searched_exact_pairs_the_verdict_is_still_the_p_values():
    # 31 to 50 a side: the shifted rounds are tested by the approximation,
    # no shift at all always by the exact test, even where 0 falls in a gap
    # between two differences (case 71: p 0.0099, once "within the noise"
    # where the gap's midpoint was tested by the approximation instead).
    rng = random.Random(3)
    for case in range(80):
        n1, n2 = rng.randint(31, 50), rng.randint(31, 50)
        a = [rng.gauss(1, 0.02) for _ in range(n1)]
        b = [rng.gauss(1.012, 0.02) for _ in range(n2)]
        said, p = significance.verdict(a, b)
        interval = significance.shift(a, b)[1]
        assert (said in ("faster", "slower")) == (p < significance.ALPHA) == (not holds_zero(interval)), case
