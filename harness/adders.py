"""What the probe's characterisation says of the vector adders at one width:
the clock (from a dependent scalar chain, one cycle an add), the latency of
one vector add, how many the core starts a cycle, and so how many
independent chains a loop needs to keep them busy. Pure functions over the
probe's output."""

import math

# Arrangements whose rates lie this close to the fastest are level: the
# probe's own noise on one thread.
LEVEL = 0.03
# i386's vector registers: the most chains a 32-bit loop holds.
I386_VECTOR_REGISTERS = 8
# Chains the limit runs at least: what i386's registers hold beside the one
# they add (all of them hold chains where it is read from memory).
ENOUGH_CHAINS = I386_VECTOR_REGISTERS - 1


def parse(text):
    """{"scalar_ns": ns per dependent scalar add, "arrangements": {name: ns
    per vector add}} of `peak_add_probe --characterise WIDTH`, in its order.
    ValueError if the output is not that."""
    scalar, arrangements = None, {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) != 2:
            raise ValueError(f"unexpected line from the probe: {line!r}")
        name, value = fields[0], float(fields[1])
        if value <= 0:
            raise ValueError(f"the probe measured no time for {name}")
        if name == "scalar":
            scalar = value
        else:
            chains_of(name)
            arrangements[name] = value
    if scalar is None or "1" not in arrangements:
        raise ValueError("the probe's characterisation lacks the scalar chain or the single vector chain")
    return {"scalar_ns": scalar, "arrangements": arrangements}


def chains_of(name):
    """The chain count of an arrangement's name: "8m" is 8 chains that read
    what they add from memory, "8p" the kernel's 4 index/accumulator pairs
    (of earlier results); a tree's, "32tree", its terms a round."""
    digits = name.rstrip("abcdefghijklmnopqrstuvwxyz")
    if not digits.isdigit():
        raise ValueError(f"not an arrangement of chains: {name!r}")
    return int(digits)


def is_tree(name):
    """Whether an arrangement is a tree of terms formed off one index, which
    carries two chains whatever its terms."""
    return name.endswith("tree")


def summarize(raw):
    """The adders at one width: clock, latency, adds a cycle, the chains a
    loop needs, the fastest arrangement (the one the limit runs), the fewest
    chains that reach the peak (None where chains alone do not: i386's 8
    registers beside a tree), and what the most chains run at against it."""
    scalar = raw["scalar_ns"]
    ns = raw["arrangements"]
    fastest_ns = min(ns.values())
    latency = ns["1"] / scalar
    per_cycle = scalar / fastest_ns
    # Measured values carry some noise: 1.96 x 4.02 is the 8 chains of a
    # 2-cycle adder starting 4 a cycle.
    needed = max(1, math.ceil(round(latency * per_cycle, 1) - 0.25))
    level = [n for n, v in ns.items() if v <= fastest_ns * (1 + LEVEL) and not is_tree(n)]
    peak_from = min(level, key=chains_of) if level else None
    # The limit runs with enough chains for any core (Zen 5 needs 8): of
    # those, the fastest, and of the level ones the last listed, the most
    # chains in registers. A noisy moment cannot then leave it short.
    enough = {n: v for n, v in ns.items() if chains_of(n) >= ENOUGH_CHAINS} or ns
    quickest = min(enough.values())
    best = [n for n, v in enough.items() if v <= quickest * (1 + LEVEL)][-1]
    # The most chains its registers hold: the last chains the probe lists.
    most = [n for n in ns if not is_tree(n)][-1]
    return {
        "clock_ghz": 1 / scalar,
        "latency_cycles": latency,
        "adds_per_cycle": per_cycle,
        "chains_needed": needed,
        "best_arrangement": best,
        "peak_from_chains": chains_of(peak_from) if peak_from else None,
        "most_chains": chains_of(most),
        "most_over_peak": (ns[peak_from] if peak_from else fastest_ns) / ns[most],
        "rates": {n: 1 / v for n, v in ns.items()},  # G vector adds a second
    }


def arrangement_words(name):
    """An arrangement of the probe in words."""
    if is_tree(name):
        return f"a tree of {chains_of(name)} terms a round formed off one index, two chains"
    if name.endswith("p"):
        return f"the kernel's own {chains_of(name) // 2} index/accumulator pairs ({chains_of(name)} chains)"
    if name.endswith("m"):
        return f"{chains_of(name)} chains that read what they add from memory"
    if name.endswith("t"):
        return f"{chains_of(name)} chains and a temporary"
    return f"{chains_of(name)} chains in registers"


def sentence(width, adders):
    """The characterisation in words, for the report."""
    peak = (f"the rate peaks from {adders['peak_from_chains']} chains, {adders['most_chains']} run at "
            f"{adders['most_over_peak']:.2f} of that peak" if adders["peak_from_chains"] else
            f"chains alone reach {adders['most_over_peak']:.2f} of that peak ({adders['most_chains']}, as many as "
            "the registers hold)")
    return (f"{width}: a vector add takes {adders['latency_cycles']:.1f} cycles and the core starts "
            f"{adders['adds_per_cycle']:.1f} a cycle, so a loop needs {adders['chains_needed']} independent chains "
            f"of adds to keep the adders busy; {peak}; the limit runs "
            f"{arrangement_words(adders['best_arrangement'])}")


def instruction_set_cost(limit_64_ms, limit_32_ms, adders_64, adders_32=None):
    """What the 32-bit instruction set costs on this core, in words: its
    limit against the 64-bit one, and why, from the chains the 64-bit probe
    needed to reach the peak at the same width (adders_64, or None) and what
    the 32-bit probe's limit ran (adders_32, or None)."""
    if not limit_64_ms or not limit_32_ms:
        return None
    share = limit_64_ms / limit_32_ms
    if share > 1 + LEVEL:
        return (f"The 32-bit instruction set's limit is {share:.2f} of the 64-bit limit on this core: more than it "
                "can be, since the 32-bit loops do the 64-bit work with fewer registers: the probes' noise, so take "
                "the two as level.")
    if share >= 1 - LEVEL:
        return f"The 32-bit instruction set's limit is level with the 64-bit limit on this core ({share:.2f})."
    registers = I386_VECTOR_REGISTERS
    needed = max(adders_64["chains_needed"], adders_64["peak_from_chains"] or 0) if adders_64 else None
    if adders_32 and is_tree(adders_32["best_arrangement"]):
        why = (f"its fastest loop in {registers} vector registers, a tree of terms formed off one index, reads "
               "each term's offset from memory, one read for every two additions, where the 64-bit loops hold "
               "theirs in registers")
    elif needed and needed > registers:
        why = (f"its {registers} vector registers hold {registers} chains, where the adders reach their peak "
               f"from {needed}")
    else:
        why = (f"its {registers} vector registers hold the chains the adders need only with the stride or the "
               "one they add read from memory, and those reads cost")
    return f"The 32-bit instruction set's limit is {share:.2f} of the 64-bit limit on this core: {why}."
