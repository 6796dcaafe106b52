"""The adders as the probe's characterisation shows them: the clock, the
latency, the adds a cycle and the chains a loop needs, on fixed outputs."""

import pytest

import adders

# ns per add at a 4 GHz clock (0.25 ns a cycle).
ZEN5 = """scalar 0.25000
1 0.50000
2 0.25000
4 0.12500
6 0.08500
8 0.06600
12 0.06250
15 0.06260
"""
# 1-cycle adds, 3 a cycle, at 3 GHz; the most chains as fast as the fewest
# that reach the peak.
INTEL = """scalar 0.33333
1 0.33400
2 0.16700
3 0.11120
4 0.11110
8 0.11100
15 0.11150
"""
# A noisy moment made 4 chains look fastest: the limit still runs with
# enough chains for any core.
NOISY = """scalar 0.30000
1 0.30000
4 0.07000
8 0.07600
12 0.07700
15 0.07650
"""
# i386 on a 2-cycle core as earlier results saved it: 8 chains reading
# memory are slower than 7 in registers, and the kernel's pairs are fastest.
I386 = """scalar 0.25000
1 0.50000
4 0.12500
6 0.08400
8m 0.09500
8p 0.07400
7 0.07600
"""
# i386 on Zen 5 with the kernel's tree: only the tree reaches the adders;
# the 7 chains its registers hold run at 0.57 of them.
I386_TREE = """scalar 0.22000
1 0.44000
4 0.11000
6 0.08000
8m 0.10600
7 0.09600
32tree 0.05500
"""


@pytest.mark.parametrize("text, latency, per_cycle, needed, best, peak_from", [
    (ZEN5, 2.0, 4.0, 8, "15", 12),
    (INTEL, 1.0, 3.0, 3, "15", 3),
    (I386, 2.0, 3.4, 7, "7", 7),
    (NOISY, 1.0, 4.3, 5, "15", 4),
    (I386_TREE, 2.0, 4.0, 8, "32tree", None),
])
def test_the_chains_a_loop_needs(text, latency, per_cycle, needed, best, peak_from):
    a = adders.summarize(adders.parse(text))
    assert a["clock_ghz"] == pytest.approx(1 / float(text.split()[1]))
    assert a["latency_cycles"] == pytest.approx(latency, rel=0.01)
    assert a["adds_per_cycle"] == pytest.approx(per_cycle, rel=0.02)
    assert a["chains_needed"] == needed
    assert a["best_arrangement"] == best
    assert a["peak_from_chains"] == peak_from


def test_the_most_chains_gain_nothing_over_the_peak():
    a = adders.summarize(adders.parse(INTEL))
    assert a["most_chains"] == 15
    assert a["most_over_peak"] == pytest.approx(0.11120 / 0.11150)
    assert adders.sentence("avx2", a) == (
        "avx2: a vector add takes 1.0 cycles and the core starts 3.0 a cycle, so a loop needs 3 independent "
        "chains of adds to keep the adders busy; the rate peaks from 3 chains, 15 run at 1.00 of that peak; "
        "the limit runs 15 chains in registers")


def test_a_tree_is_said_against_the_chains_alone():
    a = adders.summarize(adders.parse(I386_TREE))
    assert a["most_chains"] == 7
    assert a["most_over_peak"] == pytest.approx(0.055 / 0.096)
    assert adders.sentence("avx512", a) == (
        "avx512: a vector add takes 2.0 cycles and the core starts 4.0 a cycle, so a loop needs 8 independent "
        "chains of adds to keep the adders busy; chains alone reach 0.57 of that peak (7, as many as the registers "
        "hold); the limit runs a tree of 32 terms a round formed off one index, two chains")


@pytest.mark.parametrize("name, words", [
    ("15", "15 chains in registers"),
    ("8m", "8 chains that read what they add from memory"),
    ("8p", "the kernel's own 4 index/accumulator pairs (8 chains)"),  # results saved by earlier versions
    ("32tree", "a tree of 32 terms a round formed off one index, two chains"),
    ("7t", "7 chains and a temporary"),  # results saved by earlier versions
])
def test_names_each_arrangement_in_words(name, words):
    assert adders.arrangement_words(name) == words


@pytest.mark.parametrize("text", [
    "",                                    # nothing measured
    "scalar 0.25\n2 0.1\n",                # no single chain: no latency
    "1 0.5\n",                             # no scalar chain: no clock
    "scalar 0.25\n1 0\n",                  # no time
    "scalar 0.25\n1 0.5\nx 0.1\n",         # not an arrangement
    "scalar 0.25 extra\n",
])
def test_refuses_what_the_probe_does_not_print(text):
    with pytest.raises(ValueError):
        adders.summarize(adders.parse(text))


@pytest.mark.parametrize("limit_64, limit_32, adders_64, words", [
    # Level within the probe's noise: one line, no gap explained.
    (100, 100, {"chains_needed": 4, "peak_from_chains": 4},
     "The 32-bit instruction set's limit is level with the 64-bit limit on this core (1.00)."),
    (100, 97.5, {"chains_needed": 4, "peak_from_chains": 4}, "level with the 64-bit limit on this core (1.03)."),
    (100, 102.5, {"chains_needed": 8, "peak_from_chains": 12}, "level with the 64-bit limit on this core (0.98)."),
    (100, 96, {"chains_needed": 4, "peak_from_chains": 4},
     "1.04 of the 64-bit limit on this core: more than it can be"),
    (100, 141, {"chains_needed": 8, "peak_from_chains": 12},
     "0.71 of the 64-bit limit on this core: its 8 vector registers hold 8 chains, where the adders "
     "reach their peak from 12"),
    (100, 125, {"chains_needed": 8, "peak_from_chains": 8}, "0.80 of the 64-bit limit on this core: its 8 "
     "vector registers hold the chains the adders need only with the stride or the one they add read"),
    (100, 120, {"chains_needed": 4, "peak_from_chains": 4}, "read from memory, and those reads cost."),
])
def test_says_what_the_32_bit_instruction_set_costs(limit_64, limit_32, adders_64, words):
    assert words in adders.instruction_set_cost(limit_64, limit_32, adders_64)


def test_a_tree_short_of_the_64_bit_limit_is_put_down_to_its_reads():
    said = adders.instruction_set_cost(100, 104.5, {"chains_needed": 8, "peak_from_chains": 12},
                                       {"best_arrangement": "32tree"})
    assert said == ("The 32-bit instruction set's limit is 0.96 of the 64-bit limit on this core: its fastest loop in "
                    "8 vector registers, a tree of terms formed off one index, reads each term's offset from memory, "
                    "one read for every two additions, where the 64-bit loops hold theirs in registers.")
