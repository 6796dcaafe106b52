"""Statistics of rounds: pure functions over lists of milliseconds and of
ratios, the numbers every table, warning and comparison is made of. Their
words are words.py's."""

import math
import statistics

# A spread (interquartile range over median) above this changes conclusions:
# two programs this far apart may swap places from one run to the next.
NOISY_SPREAD = 0.10

# Fewer rounds than this have no spread worth the name.
FEWEST_ROUNDS_FOR_SPREAD = 3


def quartiles(samples):
    """First quartile, median and third quartile (inclusive method, so that
    three rounds already give a range)."""
    if len(samples) == 1:
        return samples[0], samples[0], samples[0]
    q1, median, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    return q1, median, q3


def summarize(samples, threads, additions):
    """The statistics of one program's rounds on a team of threads, each
    round making the given additions (the programs' additions per run; None
    for what adds nothing, which then has no rate)."""
    if not samples:
        raise ValueError("no samples")
    q1, median, q3 = quartiles(sorted(samples))
    seconds = median / 1000
    rate = additions / seconds if additions and seconds > 0 else None
    return {
        "rounds": len(samples),
        "median_ms": median,
        "min_ms": min(samples),
        "max_ms": max(samples),
        "q1_ms": q1,
        "q3_ms": q3,
        # The middle half of the rounds as a fraction of the median; None
        # where too few rounds give no spread.
        "spread": (q3 - q1) / median if median > 0 and len(samples) >= FEWEST_ROUNDS_FOR_SPREAD else None,
        "additions_per_second": rate,
        "additions_per_second_per_thread": rate / threads if rate is not None and threads else None,
    }


def round_ratios(limit_samples, time_samples):
    """limit / time of each round: the probe and the program ran in the same
    round, so what slowed the machine then slowed both. Rounds that took no
    time are left out."""
    return [limit / ms for limit, ms in zip(limit_samples, time_samples) if ms > 0]


def above_limit_beyond_noise(ratios):
    """Whether rounds' limit / time put a program above its limit beyond
    their own noise: three rounds in four (the lower quartile) above 1.00;
    None where too few rounds have no spread to tell it by."""
    if len(ratios) < FEWEST_ROUNDS_FOR_SPREAD:
        return None
    return quartiles(sorted(ratios))[0] > 1.0


# The headline figure's interval is at this confidence, and a run that
# measures until its figures settle stops where each interval lies within
# SETTLED of its figure.
CONFIDENCE = 0.99
SETTLED = 0.02


def median_interval(values, confidence=CONFIDENCE):
    """(low, high) of a distribution-free interval for the median of what
    values are rounds of: the k-th smallest and k-th largest, k the largest
    whole number with P(B < k) <= (1 - confidence) / 2 for B ~ Binomial(n,
    1/2). It assumes nothing of the rounds' distribution, so a few slowed
    rounds widen it by no more than their count. None where too few rounds
    give none (fewer than 8 at 99 %)."""
    n = len(values)
    ordered = sorted(values)
    tail, below, k = (1 - confidence) / 2, 0, 0
    while k < n and (below + math.comb(n, k)) / 2 ** n <= tail:
        below += math.comb(n, k)
        k += 1
    return (ordered[k - 1], ordered[n - k]) if k >= 1 else None


def headline(limit_samples, time_samples):
    """The headline figure of a program's rounds and its interval: (the
    machine's limit over the program's time, the median of the rounds' own
    ratios, and median_interval of them), (None, None) without a timed
    round; 1.00 runs at the limit. Every reader has it from here, through
    result.headline.

    Why the median of the ratios: a round's probe and program ran side by
    side, so what slowed the machine then (a clock that dropped, another
    task) slowed both, and their ratio cancels it; what slowed only one of
    them is one-sided (a round is only ever slowed, never sped up), and the
    median leaves such rounds out where a mean would take them in. Fastest
    against fastest would lean on the two luckiest rounds alone; the ratio
    of the two medians pairs a round with another round's limit."""
    ratios = round_ratios(limit_samples, time_samples)
    if not ratios:
        return None, None
    return statistics.median(ratios), median_interval(ratios)


def is_settled(value, interval, within=SETTLED):
    """Whether an interval lies within the given share of its figure."""
    return (value is not None and interval is not None and value > 0
            and interval[0] >= value * (1 - within) and interval[1] <= value * (1 + within))


def quantized2(values):
    """The variance, in squared shares of their median, that rounds of whole
    milliseconds leave between two runs' figures however many rounds each
    takes: a figure that falls between two milliseconds reads as one of
    them, and which depends on where the machine's state put it that run.
    A twelfth of a millisecond squared where the rounds all read alike;
    their own noise, of spread s ms, dithers it down by exp(-2 pi^2 s^2),
    the step's first harmonic, which the rounds' ranks and median follow
    (tests/harness/benchmark_verdicts.py measures it: at 50 ms and a spread
    of 0.4 ms, runs of one build differ by 0.2 % where this gives 0.24 %).
    0 for rounds measured more finely."""
    if not values or not all(float(v).is_integer() for v in values):
        return 0.0
    middle = statistics.median(values)
    if middle <= 0:
        return 0.0
    spread = statistics.pstdev(values) if len(values) > 1 else 0.0
    return math.exp(-2 * math.pi ** 2 * spread ** 2) / 12 / middle ** 2
