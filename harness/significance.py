"""Whether two sets of rounds differ by more than chance, and by how much:
the Mann-Whitney U test (two-sided), exact with ties wherever that is cheap
and by the normal approximation beyond; the Hodges-Lehmann shift with the
interval of shifts the same test accepts; and the rule that picks the
outliers of a fleet, each machine against the others by its own rounds and
by the spread between machines, without flagging more machines the larger
it grows. Pure functions over lists of numbers."""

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


@functools.lru_cache(maxsize=4096)
def rank_sum_tails(sizes, n1):
    """(the least doubled rank sum, [how many ways n1 of the pooled rounds
    have a doubled rank sum at most least + s, for each s]) where the pooled
    rounds fall in tie groups of the given sizes, in order. A tie pattern
    recurs (untied rounds have one), so each is counted once."""
    n = sum(sizes)
    bits = 8 * ((n + 8) // 8)  # every count is below 2^n
    polys = [1] + [0] * n1
    start, taken = 0, 0
    for size in sizes:
        doubled = 2 * start + size + 1
        for k in range(min(taken, n1 - 1), -1, -1):
            if polys[k]:
                for j in range(1, min(size, n1 - k) + 1):
                    polys[k + j] += math.comb(size, j) * (polys[k] << (j * doubled * bits))
        start += size
        taken += size
    step = bits // 8
    packed = polys[n1].to_bytes((polys[n1].bit_length() + bits - 1) // bits * step or 1, "little")
    counts = [int.from_bytes(packed[s * step:(s + 1) * step], "little") for s in range(len(packed) // step)]
    least = next(s for s, c in enumerate(counts) if c)
    return least, list(itertools.accumulate(counts[least:]))


def mann_whitney(a, b, exact_pairs=None):
    """(U of a, two-sided p-value: twice the smaller tail) for the hypothesis
    that a and b come from one distribution: exact, with ties, up to
    exact_pairs pairs of rounds (EXACT_PAIRS unless given);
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
    if n1 * n2 <= (EXACT_PAIRS if exact_pairs is None else exact_pairs):
        # Every split of the pooled rounds into n1 and n2 is as likely; p is
        # twice the share of those whose rank sum lies at or beyond the one
        # seen on its smaller side. Ties make the distribution lopsided, and
        # "as far from the middle" would then count one tail only: a p below
        # what the counts allow, and a verdict its interval does not bear.
        seen = sum(ranks[:n1])
        sizes = tuple(size for _, size in sorted(collections.Counter(ranks).items()))
        least, at_most = rank_sum_tails(sizes, n1)
        below = at_most[min(seen - least, len(at_most) - 1)]
        above = at_most[-1] - (at_most[seen - least - 1] if seen > least else 0)
        return u1, min(1.0, 2 * min(below, above) / math.comb(n, n1))
    mean = n1 * n2 / 2
    ties = sum(t ** 3 - t for t in collections.Counter(ranks).values())
    variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)))
    z = max(0.0, abs(u1 - mean) - 0.5) / math.sqrt(variance)
    return u1, max(best_p(n1, n2), min(1.0, math.erfc(z / math.sqrt(2))))


# Where the interval is searched, beyond this many pairs the shifted rounds
# are tested by the normal approximation: every state is a new pattern of
# ties to count, a tenth of a second each at 50 against 50. No shift at all
# is always tested as the cell's p-value is, so the verdict and the interval
# still agree.
SEARCHED_EXACT_PAIRS = 900


def accepted_shifts(a, b, alpha=ALPHA):
    """The shifts d that the test does not reject at alpha when every round
    of b is moved by -d, as (low, high, low is open, high is open), from
    inverting the test itself over the tied data; None where the distinct
    differences are too many to walk (untied rounds by the hundred, where
    shift's interval of ranks is that inversion already).

    Between two neighbouring distinct differences y - x, no round of b
    meets one of a and the test gives one answer; at a difference they tie.
    Those states, in order, are searched from the state of no shift at all,
    whose answer is the cell's verdict: the set found holds 0 exactly when
    the test does not reject 0."""
    xs, ys = sorted(set(a)), sorted(set(b))
    if len(xs) * len(ys) > LISTED_PAIRS:
        return None
    steps = sorted({y - x for x in xs for y in ys})
    m = len(steps)

    def state_of(d):
        i = bisect.bisect_left(steps, d)
        return 2 * i + 1 if i < m and steps[i] == d else 2 * i

    zero = state_of(0)

    def value(t):
        # State t: even, the open gap below steps[t // 2] (or above them all);
        # odd, steps[t // 2] itself.
        if t % 2:
            return steps[t // 2]
        if t == 0:
            return steps[0] - 1 - abs(steps[0])
        if t == 2 * m:
            return steps[-1] + 1 + abs(steps[-1])
        return (steps[t // 2 - 1] + steps[t // 2]) / 2

    @functools.lru_cache(maxsize=None)
    def accepted(t):
        if t == zero:
            # No shift at all: the cell's own p-value, exact wherever it is.
            return mann_whitney(a, b)[1] >= alpha
        d = value(t)
        return mann_whitney(a, [y - d for y in b], SEARCHED_EXACT_PAIRS)[1] >= alpha

    def first_accepted(low, high):  # accepted(high) holds
        while low < high:
            mid = (low + high) // 2
            low, high = (low, mid) if accepted(mid) else (mid + 1, high)
        return low

    def last_accepted(low, high):  # accepted(low) holds
        while low < high:
            mid = (low + high + 1) // 2
            low, high = (mid, high) if accepted(mid) else (low, mid - 1)
        return low

    if accepted(zero):
        low, high = first_accepted(0, zero), last_accepted(zero, 2 * m)
    else:
        # Rejected: the shifts left lie on one side of 0, found from the
        # estimate's state or, where that is 0 itself, the gap beside it.
        estimate = state_of(statistics.median(differences_at(a, b, [(len(a) * len(b) - 1) // 2, len(a) * len(b) // 2])))
        anchor = next((t for t in (estimate, zero + 1, zero - 1) if t != zero and 0 <= t <= 2 * m and accepted(t)),
                      None)
        if anchor is None:
            return None
        if anchor > zero:
            low, high = first_accepted(zero + 1, anchor), last_accepted(anchor, 2 * m)
        else:
            low, high = first_accepted(0, anchor), last_accepted(anchor, zero - 1)
    # An accepted gap's end is the difference beside it, itself outside.
    low_open, high_open = low % 2 == 0, high % 2 == 0
    low_end = steps[low // 2 - 1] if low_open and low > 0 else value(low) if not low_open else -math.inf
    high_end = steps[high // 2] if high_open and high < 2 * m else value(high) if not high_open else math.inf
    return low_end, high_end, low_open, high_open


def named(interval, smaller_is_better=True):
    """The verdict an interval of the shift gives: "within the noise" where
    it holds no change, else "faster" or "slower" by the side it lies on."""
    if interval is None or holds_no_change(interval):
        return "within the noise"
    b_lower = interval[1] <= 0
    return "faster" if b_lower == smaller_is_better else "slower"


def verdict(a, b, smaller_is_better=True, shifted=None):
    """How b's rounds stand against a's: "faster", "slower", "within the
    noise" (the test does not reject no change at ALPHA: chance is not ruled
    out, which is not to say that nothing changed) or "too few rounds" (when
    even rounds that do not overlap at all could not reach ALPHA); with the
    p-value, or None. The verdict and the interval are one test: a change is
    named exactly where the interval of the shifts the test accepts leaves
    0 out, and its direction is the side it lies on. shifted is shift(a, b),
    where the caller has it already."""
    if not can_tell(len(a), len(b)):
        return "too few rounds", None
    _, p = mann_whitney(a, b)
    _, interval = shifted or shift(a, b)
    return named(interval, smaller_is_better), p


# The normal quantile of the shift's interval, two-sided at 1 - ALPHA.
Z = statistics.NormalDist().inv_cdf(1 - ALPHA / 2)
# A run-to-run spread, in percent, below what one decimal shows.
RUN_TO_RUN_SHOWN = 0.05


def widened(a, b, run2, p_rounds):
    """(the change, its interval, its p) of b's rounds against a's once what
    differs from run to run is added to what the rounds show; None where
    run2 is too small to show in a figure of one decimal (RUN_TO_RUN_SHOWN),
    or the rounds saw no difference at all (p_rounds 1): the rounds' own
    test then stands.
    run2 is the variance (squared percent) of the difference between two
    runs' figures that no count of rounds narrows. The change is the ratio
    of the rounds' means, in percent, not the shift: rounds read on a step
    of whole milliseconds put the shift on that step (0 for a change of
    half a step), while their mean, dithered by their noise, sees the
    change. Its standard error is the one the rounds' own test implies
    (the change over the normal quantile of p_rounds), added in quadrature
    to sqrt(run2); p is the normal one, never below p_rounds (what the run
    adds can only make a change less sure), and the interval is the change
    +- Z standard errors: it leaves 0 out exactly where p < ALPHA."""
    if run2 < RUN_TO_RUN_SHOWN ** 2 or p_rounds is None or p_rounds >= 1 or not a or not b:
        return None
    base = statistics.fmean(a)
    if base == 0:
        return None
    change = 100 * (statistics.fmean(b) / base - 1)
    rounds_z = -statistics.NormalDist().inv_cdf(max(p_rounds, 1e-300) / 2)
    se = math.sqrt((change / rounds_z) ** 2 + run2)
    p = max(p_rounds, math.erfc(abs(change) / se / math.sqrt(2)) if se > 0 else 0.0)
    return change, Interval(change - Z * se, change + Z * se), p


class Interval(tuple):
    """(low, high) of a shift's interval, in percent, with whether each end
    itself lies outside it (an end the test rejects, where rounds tie)."""

    def __new__(cls, low, high, low_open=False, high_open=False):
        found = super().__new__(cls, (low, high))
        found.open = (low_open, high_open)
        return found


def interval_open(interval):
    return getattr(interval, "open", (False, False))


def holds_no_change(interval):
    """Whether an interval of the shift holds 0, each end counted as it is."""
    (low, high), (low_open, high_open) = interval, interval_open(interval)
    return low < 0 < high or (low == 0 and not low_open) or (high == 0 and not high_open)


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
    difference of a round of b and a round of a, and its interval at
    1 - alpha, or None with too few rounds), as a percentage of a's median;
    (None, None) where a's median is 0. The interval is the shifts the test
    does not reject (accepted_shifts), an Interval whose ends may lie just
    outside it; for untied rounds by the hundred, the ranks of the
    differences that invert the test without ties."""
    middle = statistics.median(a)
    if middle == 0:
        return None, None
    pairs = len(a) * len(b)
    estimate = 100 * sum(differences_at(a, b, [(pairs - 1) // 2, pairs // 2])) / 2 / middle
    if not can_tell(len(a), len(b)):
        return estimate, None
    found = accepted_shifts(a, b, alpha)
    if found is not None:
        low, high, low_open, high_open = found
        return estimate, Interval(100 * low / middle, 100 * high / middle, low_open, high_open)
    k = interval_rank(len(a), len(b), alpha)
    if k is None:
        return estimate, None
    low, high = differences_at(a, b, [k - 1, pairs - k])
    return estimate, Interval(100 * low / middle, 100 * high / middle)


def beta_fraction(a, b, x):
    """The continued fraction of the regularized incomplete beta function,
    by the modified Lentz method: close where x < (a + 1) / (a + b + 2)."""
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    fraction = d
    for m in range(1, 10_000):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            fraction *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return fraction


def regularized_beta(a, b, x):
    """I_x(a, b), the regularized incomplete beta function."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1) / (a + b + 2):
        return front * beta_fraction(a, b, x) / a
    return 1.0 - front * beta_fraction(b, a, 1 - x) / b


def t_p(t, df):
    """The two-sided p of Student's t with df degrees of freedom."""
    if math.isinf(t):
        return 0.0
    return min(1.0, regularized_beta(df / 2, 0.5, df / (df + t * t)))


def holm(p_values, alpha=ALPHA):
    """The indices of the p-values that Holm's step-down rejects at alpha
    over all of them at once: the step-th smallest against alpha / (n - step)."""
    order = sorted(range(len(p_values)), key=lambda i: p_values[i])
    rejected = set()
    for step, i in enumerate(order):
        if p_values[i] > alpha / (len(order) - step):
            break
        rejected.add(i)
    return rejected


# What a kind of machine's spread is taken to be before its machines show
# their own: machines of one CPU model, core, variant, build and team, healthy,
# spread by about PRIOR_SPREAD (a share, as a standard deviation) in every
# figure, as if PRIOR_MACHINES more machines had shown it. A fleet of a few machines thus
# still tells a node plainly off from three that agree (whose own spread,
# of two degrees of freedom, can tell nothing), while a fleet of many is
# judged by the spread its machines show.
PRIOR_SPREAD = 0.02
PRIOR_MACHINES = 4


def spread_between(components):
    """(the variance between machines, in squared logs, and its degrees of
    freedom) from each column's estimate, [(the others' variance less the
    part their own rounds' noise makes of it, its degrees of freedom)],
    each column's noise taken off its own spread, pooled with the prior."""
    df = sum(d for _, d in components)
    pooled = sum(max(0.0, v) * d for v, d in components)
    return (PRIOR_MACHINES * PRIOR_SPREAD ** 2 + pooled) / (PRIOR_MACHINES + df), PRIOR_MACHINES + df


def deviation_p(value, own_se, own_df, others_mean, others, others_se2, machines2, machines_df, resolution=0.0):
    """How far one machine's figure (value, the mean of its rounds' logs)
    lies from those of the machines like it, as one p-value that must be
    small on two counts at once (the larger of the two is valid for both):
    beside its own rounds' noise (own_se, of own_df degrees of freedom),
    and beside the spread between machines (machines2, of machines_df
    degrees of freedom, spread_between) with the others' own noise (its
    mean square others_se2) and its own on top. others: how many machines
    others_mean is the mean of. resolution: how coarsely the value was
    measured, whose rounding alone spreads it by resolution / sqrt(12)."""
    if others < 2:
        return 1.0
    gap = abs(value - others_mean)
    own2 = max(own_se, resolution / math.sqrt(12)) ** 2
    between = math.sqrt(machines2 * (1 + 1 / others) + own2 + others_se2 / others)
    p_between = t_p(gap / between, machines_df) if between > 0 else (0.0 if gap > 0 else 1.0)
    p_own = t_p(gap / math.sqrt(own2), max(1, own_df)) if own2 > 0 else (0.0 if gap > 0 else 1.0)
    return max(p_between, p_own)


def outliers(pools, alpha=ALPHA):
    """{(pool, column, machine)} of the figures that lie far from those of
    the machines like them, rare enough that Holm's correction over every
    figure of every pool still rejects them at alpha: all that a fleet's
    promise covers, so that neither a larger fleet nor more figures flag
    more healthy machines.

    pools: [[column: [machine: None or (mean of its rounds' logs, their
    standard error, rounds, resolution)]]]. The columns of one pool share
    one spread between machines (one team's programs' limit / time): each
    machine is tested against the others' mean, the machine tested leaving
    the spread it is judged by. Each column's own noise (its machines' mean
    square error) is taken off that column's spread alone, as columns'
    noise differs tenfold (one thread's rounds agree within 1 %, a team's
    of whole milliseconds at 10 ms within 10 %); what is left of each is
    pooled, with the prior (spread_between)."""
    tests, keys = [], []
    for p, columns in enumerate(pools):
        sums = []
        for values in columns:
            present = [v for v in values if v is not None]
            sums.append((len(present), math.fsum(v[0] for v in present), math.fsum(v[0] ** 2 for v in present),
                         math.fsum(noise2(v) for v in present)))
        for i in range(max((len(c) for c in columns), default=0)):
            components, noise_of = [], []
            for values, (n, total, square, noise) in zip(columns, sums):
                mine = values[i] if i < len(values) else None
                left, left_total, left_square, left_noise = (
                    (n - 1, total - mine[0], square - mine[0] ** 2, noise - noise2(mine)) if mine
                    else (n, total, square, noise))
                noise_of.append(left_noise / left if left else 0.0)
                if left >= 2:
                    spread2 = max(0.0, left_square - left_total ** 2 / left) / (left - 1)
                    components.append((spread2 - left_noise / left, left - 1))
            machines2, machines_df = spread_between(components)
            for c, values in enumerate(columns):
                mine = values[i] if i < len(values) else None
                if mine is None:
                    continue
                n, total, _, _ = sums[c]
                if n - 1 < 2:
                    continue
                mean, se, rounds, resolution = mine
                tests.append(deviation_p(mean, se, rounds - 1, (total - mean) / (n - 1), n - 1, noise_of[c],
                                         machines2, machines_df, resolution))
                keys.append((p, c, i))
    return {keys[k] for k in holm(tests, alpha)}


def noise2(figure):
    """A machine's figure's own noise, squared: its rounds' standard error,
    or its resolution where that is coarser."""
    _, se, _, resolution = figure
    return max(se, resolution / math.sqrt(12)) ** 2
