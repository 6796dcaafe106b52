"""The words the report, compare and the fleet share, so that each says a
thing as the others do: counts and intervals, the team, a program that
skips additions or reads above its limit, figures not settled, noisy rounds,
and a verdict that has nothing to judge."""

import disturbance
import result
import samples


def plural(count, noun):
    """ "1 round", "3 rounds"."""
    return f"{count} {noun}" + ("" if count == 1 else "s")


def interval_text(value, interval):
    """ "0.97 … 1.01 (−3.0 … +1.1 %)": an interval and where it lies from its figure."""
    low, high = interval
    return (f"{low:.2f} … {high:.2f} ({100 * (low / value - 1):+.1f} … {100 * (high / value - 1):+.1f} %)"
            .replace("-", "−"))


def more_rounds(rounds):
    """The rounds to suggest to a run whose spread was too large."""
    return max(15, 2 * rounds)


def noise_warnings(named_stats, cause=None):
    """Plain-words warnings for (name, stats) pairs: one line for those with
    too few rounds to tell, each with its own count, and one line for those
    whose spread is large enough to change a conclusion, which names the
    cause where the rounds' records found one (what else ran beside them)."""
    warnings = []
    few = [(name, s["rounds"]) for name, s in named_stats if s["rounds"] < samples.FEWEST_ROUNDS_FOR_SPREAD]
    if few:
        warnings.append(
            "too few rounds to judge a spread, so no difference can be told from noise: "
            + ", ".join(f"{name} ({plural(rounds, 'round')})" for name, rounds in few)
            + f"; run --rounds 7 or more")
    noisy = [(name, s) for name, s in named_stats if s["spread"] is not None and s["spread"] > samples.NOISY_SPREAD]
    if noisy:
        most = max(s["rounds"] for _, s in noisy)
        advice = (f"the cause: {cause}; run again when that has stopped, or more rounds "
                  f"(--rounds {more_rounds(most)})" if cause else
                  f"run more rounds (--rounds {more_rounds(most)}) on a quieter machine (close other programs, "
                  "plug a laptop in)")
        warnings.append(
            "noisy: the middle half of the rounds spans "
            + ", ".join(f"{s['spread']:.0%} of {name}'s median" for name, s in noisy)
            + f"; differences smaller than that are noise here; {advice}")
    return warnings


def nothing_judged(why):
    """The line of a verdict that found nothing to judge: never a pass."""
    return f"nothing could be judged ({why}), so this is not a pass"


# The verdict of a program that beat its limit by more than a machine can.
SKIPS = "skips additions"

# Faster than the limit by this much, the limit's fastest round against the
# program's slowest, means additions are being skipped. Interference only
# slows a round down, so noise alone cannot make that comparison fail.
TOO_FAST = 1.5


def skips_additions(limit_fastest_ms, program_stats):
    """Whether a program's rounds show it skipping additions: even its
    slowest round beats the limit's fastest by TOO_FAST. Too few rounds
    cannot show it, as one disturbed probe round could fake it."""
    if program_stats["rounds"] < samples.FEWEST_ROUNDS_FOR_SPREAD:
        return None
    return limit_fastest_ms > TOO_FAST * program_stats["max_ms"]


def above_limit_words(over, limit, ratios, disturbed, fastest_over):
    """What a figure above the limit says, from "ran at" on. No program
    beats the machine's limit, so: disturbed rounds where they were (and
    the least disturbed round of each against the other), a missed peak only
    where the rounds show it beyond their own noise, else their noise."""
    if disturbed:
        return (f"{over:.2f} of {limit}, more than the machine can: its rounds were disturbed ({disturbed}), and a "
                "disturbed round pairs a slowed run with one that was not; fastest round against fastest round, "
                f"the least disturbed of each, it ran at {fastest_over:.2f}")
    beyond = samples.above_limit_beyond_noise(ratios)
    if beyond is None:
        return (f"{over:.2f} of {limit} in {plural(len(ratios), 'round')}, too few to tell a missed peak "
                f"from noise (run --rounds {samples.FEWEST_ROUNDS_FOR_SPREAD} or more)")
    if beyond:
        return f"{over:.2f} of {limit}: the probe missed the peak there, so that limit is understated, not beaten"
    return f"{over:.2f} of {limit}, within its rounds' noise of it (a quarter of them or more at or below 1.00)"


def run_above_limit_words(run, name, limit):
    """What a program's limit / time above 1.00 in a saved run says, in the
    words of that run's own report, from "ran at" on; limit names the limit
    ("the limit", "its limit"). compare and the fleet say it so."""
    over, _ = result.headline(run, name)
    return above_limit_words(over, limit, result.round_ratios(run, name), disturbance.summary(run.get("rounds") or []),
                             run["limit"]["fastest_ms"] / run["programs"][name]["stats"]["min_ms"])


ENDED = {"round cap": "the rounds cap, --max-rounds", "time budget": "the time budget, --budget",
         "a program hung": "a program hung"}


def settling_lines(run, where):
    """What a run says of its headline figures' intervals: where it measured
    until they settled, that they did and after how many rounds, or which
    did not, with each interval, why the rounds ended and what the rounds'
    records name as the cause; with a fixed count, only the figures whose
    interval is wider than a settled one."""
    settling = run.get("settling")
    count = len(run.get("rounds") or [])
    loose = []
    for name in run["programs"]:
        value, interval = result.headline(run, name)
        if not samples.is_settled(value, interval):
            loose.append(f"{name}'s limit / time {value:.2f} (" + (
                f"{samples.CONFIDENCE:.0%} interval {interval_text(value, interval)}" if interval
                else f"too few rounds for a {samples.CONFIDENCE:.0%} interval") + ")"
                if value is not None else f"{name} (no timed round)")
    if settling is None:
        return [f"note ({where}): not settled to ±{samples.SETTLED:.0%} in {plural(count, 'round')}: "
                + "; ".join(loose) + "; without --rounds the run measures until its figures settle"] if loose else []
    if not loose:
        return [f"note ({where}): settled: every limit / time has its {samples.CONFIDENCE:.0%} interval within "
                f"±{samples.SETTLED:.0%} of it after {plural(count, 'round')}"]
    cause = disturbance.summary(run.get("rounds") or [])
    return [f"warning ({where}): not settled after {plural(count, 'round')} "
            f"({ENDED.get(settling.get('ended'), 'stopped')}): " + "; ".join(loose)
            + (f"; the cause: {cause}" if cause else "; no cause recorded beside the rounds")
            + "; read these figures with their intervals, or measure again when the machine is quieter"]


