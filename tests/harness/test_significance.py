"""The Mann-Whitney U test on fixed samples whose answer is known, and the
fleet's outlier rule."""

import pytest

import significance


@pytest.mark.parametrize("a, b, u, p", [
    # Every round of b below every round of a: U = 0, exact p = 2 / C(10, 5).
    ([10, 11, 12, 13, 14], [1, 2, 3, 4, 5], 25, 2 / 252),
    ([1, 2, 3, 4, 5], [10, 11, 12, 13, 14], 0, 2 / 252),
    # Interleaved: U 10 of 25, P(U <= 10) = 87 / 252 on each side.
    ([1, 3, 5, 7, 9], [2, 4, 6, 8, 10], 10, 2 * 87 / 252),
    # 3 against 3, fully apart: the smallest p three rounds can give.
    ([1, 2, 3], [4, 5, 6], 0, 0.1),
])
def test_u_and_exact_p_value(a, b, u, p):
    got_u, got_p = significance.mann_whitney(a, b)
    assert got_u == u
    assert got_p == pytest.approx(p, abs=1e-3)


def test_ties_use_the_normal_approximation():
    # Mean ranks 1, 2.5, 2.5, 5.5 x 3 against the rest: U = 22.5 - 21 = 1.5.
    # Ties of 2, 4, 2 and 2 values: variance 36 / 12 x (13 - 78 / 132) =
    # 37.23; z = (|1.5 - 18| - 0.5) / 6.101 = 2.622; p = erfc(z / sqrt 2).
    u, p = significance.mann_whitney([1, 2, 2, 3, 3, 3], [3, 4, 4, 5, 5, 6])
    assert u == 1.5
    assert p == pytest.approx(0.00873, abs=1e-4)


def test_identical_samples_do_not_differ():
    assert significance.mann_whitney([5, 5, 5], [5, 5, 5])[1] == 1.0


@pytest.mark.parametrize("a, b, said", [
    ([100, 101, 102, 103, 104], [80, 81, 82, 83, 84], "faster"),
    ([80, 81, 82, 83, 84], [100, 101, 102, 103, 104], "slower"),
    ([100, 104, 98, 103, 101], [102, 99, 105, 100, 97], "within the noise"),
    ([100, 101, 102], [50, 51, 52], "too few rounds"),  # 3 a side cannot reach p 0.01 however far apart
])
def test_verdict(a, b, said):
    assert significance.verdict(a, b)[0] == said


# Equal medians (5), yet b's rounds lie lower: U of a counts 7 x 4 fives over
# ones, 49 / 2 for the tied fives and 4 x 11 nines, 96.5 of 121. With ties
# (fourteen 5s, four 1s, four 9s) the variance is 121 / 12 x (23 - 2850 / 462)
# = 169.7, z = (96.5 - 60.5 - 0.5) / 13.03 = 2.725, p = 0.0064.
TIED_A = [5] * 7 + [9] * 4
TIED_B = [1] * 4 + [5] * 7


@pytest.mark.parametrize("a, b, smaller_is_better, said", [
    (TIED_A, TIED_B, True, "faster"),
    (TIED_B, TIED_A, True, "slower"),
    (TIED_A, TIED_B, False, "slower"),
    (TIED_B, TIED_A, False, "faster"),
])
def test_the_direction_is_the_tests_own_when_medians_tie(a, b, smaller_is_better, said):
    verdict, p = significance.verdict(a, b, smaller_is_better)
    assert (verdict, round(p, 4)) == (said, 0.0064)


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


@pytest.mark.parametrize("a, b, needed", [
    # U of a 10 of 25: r = 0.1, (2.5758 / 0.1)^2 / 6 = 110.6.
    ([1, 3, 5, 7, 9], [2, 4, 6, 8, 10], 111),
    # U 2 + 2 + 2 + 5 + 5 = 16 of 25: r = 0.14, (2.5758 / 0.14)^2 / 6 = 56.4.
    ([3, 4, 5, 9, 10], [1, 2, 6, 7, 8], 57),
    # Fully apart, r = 0.5: 4.4, so the least a verdict needs.
    ([10, 11, 12], [1, 2, 3], 5),
    # Every pair tied: no difference shown at all.
    ([5, 5, 5, 5, 5], [5, 5, 5, 5, 5], None),
])
def test_says_how_many_rounds_would_show_a_difference_of_this_size(a, b, needed):
    assert significance.rounds_to_show(a, b) == needed


@pytest.mark.parametrize("beside, needed", [(1, 200), (2, 19), (3, 9), (4, 6), (5, 5), (6, 4), (9, 3), (19, 2)])
def test_says_how_many_rounds_would_tell(beside, needed):
    assert significance.rounds_to_tell(beside) == needed


def test_a_larger_ratio_is_better():
    assert significance.verdict([0.80, 0.81, 0.82, 0.83, 0.84], [0.95, 0.96, 0.97, 0.98, 0.99],
                                smaller_is_better=False)[0] == "faster"


def test_five_rounds_a_side_can_tell_and_four_cannot():
    assert significance.FEWEST_ROUNDS == 5
    assert significance.mann_whitney([1, 2, 3, 4], [5, 6, 7, 8])[1] > significance.ALPHA
    assert significance.mann_whitney([1, 2, 3, 4, 5], [6, 7, 8, 9, 10])[1] < significance.ALPHA


@pytest.mark.parametrize("values, flagged", [
    ([100, 101, 99, 100, 102, 150], {5}),        # one slow node
    ([100, 101, 99, 100, 102, 60], {5}),         # one fast one, as suspicious
    ([100, 100, 100, 100, 101], set()),          # MAD 0: the floor keeps noise unflagged
    ([100, 100, 100, 100, 130], {4}),
    ([100, 140], set()),                         # two machines: no majority to judge by
    ([100, None, 101, 99, 300], {4}),            # a machine without the program
    # A spread above the 2 % floor: MAD 7.5, scaled by 1.4826 to 11.1, so 3
    # MAD reach 33.4 from the median 102.5; unscaled they would reach 22.5.
    ([90, 95, 100, 105, 110, 127], set()),
    ([90, 95, 100, 105, 110, 140], {5}),
])
def test_outliers_by_median_and_mad(values, flagged):
    assert significance.outliers(values) == flagged
