"""Whether two sets of rounds differ by more than chance, and by how much:
the Mann-Whitney U test (two-sided), exact with ties wherever that is cheap
and by the normal approximation beyond; the Hodges-Lehmann shift with its
distribution-free confidence interval; and the rule that picks the outliers
of a fleet without flagging more machines the larger it grows. Pure
functions over lists of numbers."""

import bisect
import collections
import functools
import itertools
import math
import random
import statistics

# A difference is named only below this p-value. Strict, because a table
# holds many cells and each would otherwise be wrong one time in twenty. The
# shift's interval is at 1 - ALPHA, so the two agree.
ALPHA = 0.01

# Up to this many pairs of rounds the p-value and the interval come from the
# exact distribution, beyond it from the normal approximation.
EXACT_PAIRS = 2500


def best_p(n1, n2):
    """The smallest two-sided p the test can give n1 rounds against n2: every
    round of one beyond every round of the other, exactly 2 / C(n1 + n2, n1),
    ties or not (twice the smaller tail holds that one split at least)."""
    if n1 + n2 <= 1000:
        return min(1.0, 2 / math.comb(n1 + n2, n1))
    # Beyond, C(n1 + n2, n1) has hundreds of digits, which take long to
    # reach: its logarithm gives the same float, or a p that underflows to 0.
    log_ways = math.lgamma(n1 + n2 + 1) - math.lgamma(n1 + 1) - math.lgamma(n2 + 1)
    return min(1.0, math.exp(math.log(2) - log_ways))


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


def doubled_ranks(values):
    """Twice the ranks of values, 1-based, ties given their mean rank: twice
    a mean rank is a whole number, so sums of them can be counted exactly."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    result = [0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            result[order[k]] = i + j + 2
        i = j + 1
    return result


def subset_sums(weights, size):
    """{sum: how many subsets of size elements of weights (whole numbers
    from 0) have it}. Each count of subsets is a polynomial in x held in one
    integer, x = 2^bits, so that adding an element is one shift and one
    addition however many sums there are."""
    bits = 8 * ((len(weights) + 8) // 8)  # every count is below 2^len(weights)
    polys = [1] + [0] * size
    for taken, w in enumerate(weights):
        for k in range(min(taken, size - 1), -1, -1):
            if polys[k]:
                polys[k + 1] += polys[k] << (w * bits)
    packed = polys[size].to_bytes((polys[size].bit_length() + bits - 1) // bits * bits // 8 or 1, "little")
    step = bits // 8
    counts = {}
    for s in range(len(packed) // step):
        count = int.from_bytes(packed[s * step:(s + 1) * step], "little")
        if count:
            counts[s] = count
    return counts


def mann_whitney(a, b):
    """(U of a, two-sided p-value: twice the smaller tail) for the hypothesis
    that a and b come from one distribution: exact, with ties, up to
    EXACT_PAIRS pairs of rounds;
    beyond, the normal approximation with a correction for ties, never below
    the best that the two counts can give."""
    n1, n2 = len(a), len(b)
    if n1 == 0 or n2 == 0:
        raise ValueError("both samples need rounds")
    ranks = doubled_ranks(list(a) + list(b))
    u1 = (sum(ranks[:n1]) - n1 * (n1 + 1)) / 2
    n = n1 + n2
    if len(set(ranks)) == 1:
        return u1, 1.0
    if n1 * n2 <= EXACT_PAIRS:
        # Every split of the pooled rounds into n1 and n2 is as likely; p is
        # twice the share of those whose rank sum lies at or beyond the one
        # seen on its smaller side. Ties make the distribution lopsided, and
        # "as far from the middle" would then count one tail only: a p below
        # what the counts allow, and a verdict its interval does not bear.
        seen = sum(ranks[:n1])
        counts = subset_sums(ranks, n1)
        below = sum(c for s, c in counts.items() if s <= seen)
        above = sum(c for s, c in counts.items() if s >= seen)
        return u1, min(1.0, 2 * min(below, above) / math.comb(n, n1))
    mean = n1 * n2 / 2
    ties = sum(t ** 3 - t for t in collections.Counter(ranks).values())
    variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)))
    z = max(0.0, abs(u1 - mean) - 0.5) / math.sqrt(variance)
    return u1, max(best_p(n1, n2), min(1.0, math.erfc(z / math.sqrt(2))))


def verdict(a, b, smaller_is_better=True, shifted=None):
    """How b's rounds stand against a's: "faster", "slower", "within the
    noise" (p at ALPHA or above, or an interval of the shift at 1 - ALPHA
    that holds 0: chance is not ruled out, which is not to say that nothing
    changed) or "too few rounds" (when even rounds that do not overlap at all
    could not reach ALPHA); with the p-value, or None. The direction is the
    interval's, which leaves 0 out on one side: medians, often tied in whole
    milliseconds, cannot tell it. shifted is shift(a, b), where the caller
    has it already."""
    if not can_tell(len(a), len(b)):
        return "too few rounds", None
    u_a, p = mann_whitney(a, b)
    if p >= ALPHA:
        return "within the noise", p
    # A change is named only where its interval leaves out no change at all,
    # so that a verdict never contradicts the interval beside it.
    _, interval = shifted or shift(a, b)
    if interval is None or interval[0] <= 0 <= interval[1]:
        return "within the noise", p
    b_lower = interval[1] < 0
    return ("faster" if b_lower == smaller_is_better else "slower"), p


# Up to this many pairs the differences are listed and sorted; beyond, they
# are selected without listing them (difference_at).
LISTED_PAIRS = 250_000

# Rounds drawn at random from the differences still in play, to bracket the
# one sought; and at most how many distinct differences are listed at the end.
DRAWN = 20_000
LISTED_AT_END = 200_000


def distinct(values):
    """(sorted distinct values, how many times each comes)."""
    counted = sorted(collections.Counter(values).items())
    return [v for v, _ in counted], [c for _, c in counted]


def difference_at(a, b, k):
    """The k-th smallest (from 0) of the n1 x n2 differences y - x, x of a
    and y of b, exactly as sorting them all would give, in about
    O((n1 + n2) log(n1 n2)) time: the distinct values of each with their
    counts make a matrix whose rows (x) and columns (y) run in order; a
    random draw of the cells still in play brackets the k-th, a pass counts
    the cells below each end, and each row keeps only its columns within the
    bracket, until few enough are left to list."""
    xs, x_counts = distinct(a)
    ys, y_counts = distinct(b)
    before = [0, *itertools.accumulate(y_counts)]  # before[j]: rounds of b below ys[j]
    # The rows with cells in play, each with its columns in play [low, high);
    # and the pairs below the cells in play in the rows that have none left.
    rows = list(range(len(xs)))
    low_col, high_col = [0] * len(xs), [len(ys)] * len(xs)
    settled = 0
    draw = random.Random(0)  # the result is exact; the seed only fixes the time it takes

    def counted(bound, strictly):
        """(each row's end of the columns whose difference is below bound, or
        at most it; the pairs so counted). A row's end lies within its
        columns in play, and grows from row to row, as the rows' x do."""
        ends, pairs, j = [], settled, 0
        for i in rows:
            x = xs[i]
            j = max(j, low_col[i])
            end = high_col[i]
            while j < end and (ys[j] - x < bound if strictly else ys[j] - x <= bound):
                j += 1
            ends.append(j)
            pairs += x_counts[i] * before[j]
        return ends, pairs

    narrow = False  # after a bracket that held every cell in play: one pivot, which always cuts some
    while True:
        below = settled + sum(x_counts[i] * before[low_col[i]] for i in rows)
        if sum(high_col[i] - low_col[i] for i in rows) <= LISTED_AT_END:
            listed = sorted((ys[j] - xs[i], x_counts[i] * y_counts[j]) for i in rows
                            for j in range(low_col[i], high_col[i]))
            for value, pairs in listed:
                below += pairs
                if k < below:
                    return value
            raise ValueError("k beyond the differences")
        weights = [x_counts[i] * (before[high_col[i]] - before[low_col[i]]) for i in rows]
        drawn_count = max(1000, min(DRAWN, len(rows)))
        picked = draw.choices(rows, cum_weights=list(itertools.accumulate(weights)), k=drawn_count)
        drawn = sorted(ys[bisect.bisect_right(before, before[low_col[i]] + draw.randrange(
            before[high_col[i]] - before[low_col[i]])) - 1] - xs[i] for i in picked)
        # The k-th lies at this share of the cells in play; the bracket is
        # four draws' standard errors wide on either side.
        share = (k - below) / sum(weights)
        margin = 0 if narrow else 4 * math.sqrt(drawn_count * share * (1 - share)) + 1
        low = drawn[max(0, min(drawn_count - 1, math.floor(share * drawn_count - margin)))]
        high = drawn[min(drawn_count - 1, math.ceil(share * drawn_count + margin))]
        under_low, below_low = counted(low, strictly=True)
        to_high, up_to_high = counted(high, strictly=False)
        if low == high and below_low <= k < up_to_high:
            return low
        narrow = False
        if k < below_low:
            for i, end in zip(rows, under_low):
                high_col[i] = min(high_col[i], end)
        elif k >= up_to_high:
            for i, end in zip(rows, to_high):
                low_col[i] = max(low_col[i], end)
        else:
            narrow = all(low_col[i] >= s and high_col[i] <= e for i, s, e in zip(rows, under_low, to_high))
            for i, start, end in zip(rows, under_low, to_high):
                low_col[i], high_col[i] = max(low_col[i], start), min(high_col[i], end)
        settled += sum(x_counts[i] * before[low_col[i]] for i in rows if low_col[i] >= high_col[i])
        rows = [i for i in rows if low_col[i] < high_col[i]]


def differences_at(a, b, ranks):
    """The differences y - x of the given ranks (from 0), as difference_at
    gives them; by sorting them all where there are few."""
    if len(a) * len(b) <= LISTED_PAIRS:
        listed = sorted(y - x for x in a for y in b)
        return [listed[k] for k in ranks]
    found = {}
    for k in ranks:
        if k not in found:
            found[k] = difference_at(a, b, k)
    return [found[k] for k in ranks]


@functools.lru_cache(maxsize=None)
def interval_rank(n1, n2, alpha=ALPHA):
    """k such that the k-th smallest and k-th largest of the n1 x n2
    differences bound the shift at 1 - alpha: the largest k with P(U < k) at
    most alpha / 2 under no shift. None where even the extremes are not
    that sure (too few rounds)."""
    pairs = n1 * n2
    if pairs <= EXACT_PAIRS:
        # U's distribution without ties: the rank sums of ranks 1 .. n.
        counts = subset_sums(list(range(1, n1 + n2 + 1)), n1)
        total = math.comb(n1 + n2, n1)
        least = n1 * (n1 + 1) // 2
        below, k = 0, 0
        while True:
            below += counts.get(least + k, 0)  # now P(U <= k) x total
            if below / total > alpha / 2:
                break
            k += 1
        return k if k >= 1 else None
    z = statistics.NormalDist().inv_cdf(1 - alpha / 2)
    k = math.floor(pairs / 2 - z * math.sqrt(pairs * (n1 + n2 + 1) / 12))
    return k if k >= 1 else None


def shift(a, b, alpha=ALPHA):
    """(the Hodges-Lehmann shift of b against a, the median of every
    difference of a round of b and a round of a, and (low, high) its
    distribution-free interval at 1 - alpha, or None with too few rounds),
    as a percentage of a's median; (None, None) where a's median is 0."""
    middle = statistics.median(a)
    if middle == 0:
        return None, None
    pairs = len(a) * len(b)
    k = interval_rank(len(a), len(b), alpha)
    ranks = [(pairs - 1) // 2, pairs // 2] + ([k - 1, pairs - k] if k is not None else [])
    found = dict(zip(ranks, differences_at(a, b, ranks)))
    estimate = 100 * (found[(pairs - 1) // 2] + found[pairs // 2]) / 2 / middle
    if k is None:
        return estimate, None
    return estimate, (100 * found[k - 1] / middle, 100 * found[pairs - k] / middle)


def column_scores(values, resolutions=None, floor=0.02):
    """[(z, index)] for each value present in one column of like machines:
    its distance from the column's median over the column's scale. The
    scale is the MAD (scaled to a normal distribution's standard deviation),
    but never below floor of the median, nor below the spread that rounding
    alone gives (a resolution's uniform error, its width over the square
    root of 12); all of it widened for its own uncertainty among few
    machines. Each value may lie anywhere within its resolution (whole
    milliseconds make a median of whole rounds, and a ratio of two of them,
    coarse), so its distance is taken less half of it."""
    resolutions = resolutions or [0.0] * len(values)
    present = [(i, v, r or 0.0) for i, (v, r) in enumerate(zip(values, resolutions)) if v is not None]
    if len(present) < 3:
        return []
    middle = statistics.median(v for _, v, _ in present)
    # The spread of n machines is itself uncertain, the MAD's by about
    # sqrt(1.36 / n) of the spread it estimates (a normal distribution's): the
    # scale is taken two such errors above, so that a fleet whose MAD came out
    # low by chance (or 0, where a few machines agree to the millisecond)
    # does not flag the far tail of its healthy machines.
    scale = max(1.4826 * statistics.median(abs(v - middle) for _, v, _ in present), floor * abs(middle),
                statistics.median(r for _, _, r in present) / math.sqrt(12))
    scale *= 1 + 2 * math.sqrt(1.36 / len(present))
    if scale == 0:
        return []
    return [(max(0.0, abs(v - middle) - r / 2) / scale, i) for i, v, r in present]


def outliers(columns, resolutions=None, spread=3.0, floor=0.02, alpha=ALPHA):
    """{(column, index)} of the values that lie far from the others of
    their column: beyond spread x the column's scale (column_scores), and
    rare enough that Holm's correction over every value of every column
    still rejects them at alpha. The columns given are one family: all that
    a fleet's promise covers (every figure of every team of a kind), so that
    neither a larger fleet nor more columns flag more healthy machines."""
    resolutions = resolutions or [None] * len(columns)
    scored = sorted(((z, (c, i)) for c, (values, res) in enumerate(zip(columns, resolutions))
                     for z, i in column_scores(values, res, floor)), reverse=True)
    flagged = set()
    for step, (z, key) in enumerate(scored):
        # Holm: the step-th most extreme against alpha / (n - step).
        if z <= spread or math.erfc(z / math.sqrt(2)) > alpha / (len(scored) - step):
            break
        flagged.add(key)
    return flagged
