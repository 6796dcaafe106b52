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
    ([100, 104, 98, 103, 101], [102, 99, 105, 100, 97], "no difference"),
    ([100, 101, 102], [50, 51, 52], "too few rounds"),  # below FEWEST_ROUNDS however far apart
])
def test_verdict(a, b, said):
    assert significance.verdict(a, b)[0] == said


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
])
def test_outliers_by_median_and_mad(values, flagged):
    assert significance.outliers(values) == flagged
