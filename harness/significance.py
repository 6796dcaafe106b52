"""Whether two sets of rounds differ by more than chance: the Mann-Whitney U
test (two-sided), exact for small samples without ties, by the normal
approximation with a correction for ties otherwise; and the robust rule that
picks the outliers of a fleet. Pure functions over lists of numbers."""

import math
import statistics

# A difference is named only below this p-value. Strict, because a table
# holds many cells and each would otherwise be wrong one time in twenty.
ALPHA = 0.01


def best_p(n1, n2):
    """The smallest two-sided p the test can give n1 rounds against n2: every
    round of one beyond every round of the other, exactly 2 / C(n1 + n2, n1)."""
    return min(1.0, 2 / math.comb(n1 + n2, n1))


def can_tell(n1, n2):
    """Whether n1 rounds against n2 can reach ALPHA at all."""
    return n1 > 0 and n2 > 0 and best_p(n1, n2) < ALPHA


def rounds_to_tell(n):
    """The fewest rounds that, beside n rounds, can reach ALPHA."""
    k = 1
    while not can_tell(k, n):
        k += 1
    return k


# The fewest rounds a side, when both sides have as many, that can reach ALPHA.
FEWEST_ROUNDS = next(n for n in range(1, 100) if can_tell(n, n))


def ranks(values):
    """The ranks of values, 1-based, ties given their mean rank."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    result = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            result[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return result


def u_counts(n1, n2):
    """How many orderings give each U from 0 to n1 * n2, for samples of n1 and
    n2 distinct values."""
    # ways[n][m][u]: the recurrence of Mann and Whitney, on the largest value.
    table = {}

    def ways(n, m):
        if (n, m) in table:
            return table[(n, m)]
        if n == 0 or m == 0:
            result = [1] + [0] * (n * m)
        else:
            result = [0] * (n * m + 1)
            # The largest value is in the first sample (beating all m) or in the second.
            for u, count in enumerate(ways(n - 1, m)):
                result[u + m] += count
            for u, count in enumerate(ways(n, m - 1)):
                result[u] += count
        table[(n, m)] = result
        return result

    return ways(n1, n2)


def mann_whitney(a, b):
    """(U of a, two-sided p-value) for the hypothesis that a and b come from
    one distribution."""
    n1, n2 = len(a), len(b)
    if n1 == 0 or n2 == 0:
        raise ValueError("both samples need rounds")
    r = ranks(list(a) + list(b))
    u1 = sum(r[:n1]) - n1 * (n1 + 1) / 2
    tied = len(set(r)) < len(r)
    if not tied and n1 * n2 <= 400:
        counts = u_counts(n1, n2)
        total = sum(counts)
        low = min(u1, n1 * n2 - u1)
        tail = sum(counts[: int(low) + 1]) / total
        return u1, min(1.0, 2 * tail)
    mean = n1 * n2 / 2
    n = n1 + n2
    tie_term = sum(t ** 3 - t for t in (r.count(v) for v in set(r)))
    variance = n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1)))
    if variance <= 0:
        return u1, 1.0
    z = (abs(u1 - mean) - 0.5) / math.sqrt(variance)
    return u1, min(1.0, math.erfc(max(z, 0) / math.sqrt(2)))


def verdict(a, b, smaller_is_better=True):
    """How b's rounds stand against a's: "faster", "slower", "within the
    noise" (p at ALPHA or above: chance is not ruled out, which is not to say
    that nothing changed) or "too few rounds" (when even rounds that do not
    overlap at all could not reach ALPHA); with the p-value, or None. The
    direction is the test's own: b is lower when a's rounds beat b's in more
    than half the pairs (U of a above half of n1 x n2), which medians, often
    tied in whole milliseconds, cannot tell."""
    if not can_tell(len(a), len(b)):
        return "too few rounds", None
    u_a, p = mann_whitney(a, b)
    if p >= ALPHA:
        return "within the noise", p
    b_lower = u_a > len(a) * len(b) / 2
    return ("faster" if b_lower == smaller_is_better else "slower"), p


# z beyond which a two-sided normal test reaches ALPHA: erfc(z / sqrt 2) = 0.01.
Z_AT_ALPHA = 2.5758


def rounds_to_show(a, b):
    """About how many rounds a side would reach ALPHA if the difference that
    a and b show is real: U's effect size r = |U / (n1 n2) - 1/2| makes z
    about r x sqrt(6 n) at n rounds a side, so n = (Z_AT_ALPHA / r)^2 / 6, at
    least FEWEST_ROUNDS. None where the rounds show no difference at all."""
    u_a, _ = mann_whitney(a, b)
    r = abs(u_a / (len(a) * len(b)) - 0.5)
    if r == 0:
        return None
    return max(FEWEST_ROUNDS, math.ceil((Z_AT_ALPHA / r) ** 2 / 6))


def outliers(values, spread=3.0, floor=0.02):
    """The indices of values beyond median +- spread x MAD (scaled to the
    standard deviation of a normal distribution). The MAD is at least floor
    of the median, so that a fleet of near-identical machines does not flag
    the noise between them."""
    present = [v for v in values if v is not None]
    if len(present) < 3:
        return set()
    middle = statistics.median(present)
    mad = 1.4826 * statistics.median(abs(v - middle) for v in present)
    mad = max(mad, floor * abs(middle))
    return {i for i, v in enumerate(values) if v is not None and abs(v - middle) > spread * mad}
