"""The inner-loop reader on small disassemblies that show each fault it
exists to catch, and on the loops our builds make."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import inner_loops  # noqa: E402

HEADER = "0000000000002900 <(anonymous namespace)::block_sum_avx2(long, long)>:\n"
ENTRY = "    2900:\tvpxor  %xmm6,%xmm6,%xmm6\n    2904:\tmov    $0xffffffff,%ecx\n"

# x86-64, 7 index/accumulator pairs and the stride in ymm5: 14 chains.
SEVEN_PAIRS = """\
    29c0:\tvpaddq %ymm7,%ymm0,%ymm0
    29c4:\tvpaddq %ymm9,%ymm1,%ymm1
    29c9:\tvpaddq %ymm10,%ymm3,%ymm3
    29ce:\tvpaddq %ymm11,%ymm4,%ymm4
    29d3:\tvpaddq %ymm12,%ymm2,%ymm2
    29d8:\tvpaddq %ymm13,%ymm8,%ymm8
    29dd:\tvpaddq %ymm14,%ymm6,%ymm6
    29e2:\tvpaddq %ymm5,%ymm7,%ymm7
    29e6:\tvpaddq %ymm5,%ymm9,%ymm9
    29ea:\tvpaddq %ymm5,%ymm10,%ymm10
    29ee:\tvpaddq %ymm5,%ymm11,%ymm11
    29f2:\tvpaddq %ymm5,%ymm12,%ymm12
    29f6:\tvpaddq %ymm5,%ymm13,%ymm13
    29fa:\tvpaddq %ymm5,%ymm14,%ymm14
    29fe:\tsub    $0x1,%eax
    2a01:\tjne    29c0 <(anonymous namespace)::block_sum_avx2(long, long)+0xc0>
"""

# i386, 4 pairs in all 8 registers, each index stepped by the stride read
# from a constant (edx): 8 chains.
FOUR_PAIRS = """\
    2ca0:\tvpaddq %ymm1,%ymm0,%ymm0
    2ca4:\tvpaddq (%edx),%ymm1,%ymm1
    2ca8:\tvpaddq %ymm7,%ymm5,%ymm5
    2cac:\tvpaddq (%edx),%ymm7,%ymm7
    2cb0:\tvpaddq %ymm6,%ymm2,%ymm2
    2cb4:\tvpaddq (%edx),%ymm6,%ymm6
    2cb8:\tvpaddq %ymm3,%ymm4,%ymm4
    2cbc:\tvpaddq (%edx),%ymm3,%ymm3
    2cc0:\tsub    $0x1,%ecx
    2cc3:\tjne    2ca0 <(anonymous namespace)::block_sum_avx2(long long, long long)+0x130>
"""

# The same pairs with the stride's address stepped on every round, as a loop
# that walks a table would: only the first round reads the stride.
STRIDE_THROUGH_A_MOVING_ADDRESS = FOUR_PAIRS.replace(
    "    2cc0:\tsub", "    2cbe:\tadd    $0x20,%edx\n    2cc0:\tsub")

# 8 chains that each read what they add: a read for every addition.
READING_EVERY_ADD = """\
    2ca0:\tvpaddq (%edx),%ymm0,%ymm0
    2ca4:\tvpaddq (%edx),%ymm1,%ymm1
    2ca8:\tvpaddq (%edx),%ymm2,%ymm2
    2cac:\tvpaddq (%edx),%ymm3,%ymm3
    2cb0:\tvpaddq (%edx),%ymm4,%ymm4
    2cb4:\tvpaddq (%edx),%ymm5,%ymm5
    2cb8:\tvpaddq (%edx),%ymm6,%ymm6
    2cbc:\tvpaddq (%edx),%ymm7,%ymm7
    2cc0:\tsub    $0x1,%ecx
    2cc3:\tjne    2ca0 <(anonymous namespace)::block_sum_avx2(long long, long long)+0x130>
"""

# i386 with 4 pairs: two index vectors live on the stack, loaded and stored
# back every round.
SPILLED_PAIRS = """\
    29c0:\tvmovdqa 0x40(%esp),%ymm5
    29c6:\tvpaddq %ymm6,%ymm1,%ymm1
    29ca:\tvpaddq %ymm7,%ymm2,%ymm2
    29ce:\tvpaddq %ymm4,%ymm6,%ymm6
    29d2:\tvpaddq %ymm4,%ymm7,%ymm7
    29d6:\tvpaddq %ymm5,%ymm0,%ymm0
    29da:\tvpaddq %ymm5,%ymm4,%ymm5
    29de:\tvmovdqa %ymm5,0x40(%esp)
    29e4:\tvmovdqa 0x20(%esp),%ymm5
    29ea:\tvpaddq %ymm5,%ymm3,%ymm3
    29ee:\tvpaddq %ymm5,%ymm4,%ymm5
    29f2:\tvmovdqa %ymm5,0x20(%esp)
    29f8:\tsub    $0x1,%eax
    29fb:\tjne    29c0 <(anonymous namespace)::block_sum_avx2(long, long)+0xc0>
"""

# i386, one index vector (ymm0) feeding 6 accumulators through a temporary
# (ymm7), offsets read from a constant table (eax) and the stride from the
# stack: 7 chains, one short of the pairs' 8.
ONE_INDEX = """\
    2c40:\tvpaddq 0x20(%eax),%ymm0,%ymm7
    2c45:\tvpaddq %ymm0,%ymm1,%ymm1
    2c49:\tvpaddq %ymm7,%ymm2,%ymm2
    2c4d:\tvpaddq 0x40(%eax),%ymm0,%ymm7
    2c52:\tvpaddq %ymm7,%ymm4,%ymm4
    2c56:\tvpaddq 0x60(%eax),%ymm0,%ymm7
    2c5b:\tvpaddq %ymm7,%ymm6,%ymm6
    2c5f:\tvpaddq 0x80(%eax),%ymm0,%ymm7
    2c67:\tvpaddq %ymm7,%ymm3,%ymm3
    2c6b:\tvpaddq 0xa0(%eax),%ymm0,%ymm7
    2c73:\tvpaddq 0x40(%esp),%ymm0,%ymm0
    2c79:\tvpaddq %ymm7,%ymm5,%ymm5
    2c7d:\tsub    $0x1,%edx
    2c80:\tjne    2c40 <(anonymous namespace)::block_sum_avx2(long long, long long)+0x1c0>
"""

# i386, a tree of 4 terms a round (the kernel's has 32): the index (zmm0)
# and the accumulator (zmm2) carried, each term formed off the index with its
# offset read from a constant table (edx), added pairwise and taken in.
TREE = """\
    2c40:\tvpaddq 0x40(%edx){1to8},%zmm0,%zmm4
    2c47:\tvpaddq %zmm4,%zmm0,%zmm4
    2c4d:\tvpaddq 0x80(%edx){1to8},%zmm0,%zmm3
    2c54:\tvpaddq 0xc0(%edx){1to8},%zmm0,%zmm1
    2c5b:\tvpaddq %zmm1,%zmm3,%zmm3
    2c61:\tvpaddq %zmm3,%zmm4,%zmm4
    2c67:\tvpaddq %zmm4,%zmm2,%zmm2
    2c6d:\tvpaddq 0x100(%edx){1to8},%zmm0,%zmm0
    2c74:\tsub    $0x1,%ecx
    2c77:\tjne    2c40 <(anonymous namespace)::block_sum_avx2(long long, long long)+0x1c0>
"""

# The same in SSE2, whose additions have two operands: each term copied off
# the index first.
SSE2_TREE = """\
    2c40:\tmovdqa %xmm0,%xmm4
    2c44:\tpaddq  0x10(%edx),%xmm4
    2c49:\tmovdqa %xmm0,%xmm5
    2c4d:\tpaddq  %xmm4,%xmm5
    2c51:\tmovdqa %xmm0,%xmm3
    2c55:\tpaddq  0x20(%edx),%xmm3
    2c5a:\tmovdqa %xmm0,%xmm1
    2c5e:\tpaddq  0x30(%edx),%xmm1
    2c63:\tpaddq  %xmm1,%xmm3
    2c67:\tpaddq  %xmm3,%xmm5
    2c6b:\tpaddq  %xmm5,%xmm2
    2c6f:\tpaddq  0x40(%edx),%xmm0
    2c74:\tsub    $0x1,%ecx
    2c77:\tjne    2c40 <(anonymous namespace)::block_sum_avx2(long long, long long)+0x1c0>
"""

# A term formed and never added: one addition short of two a term.
TREE_DROPPING_A_TERM = TREE.replace("    2c5b:\tvpaddq %zmm1,%zmm3,%zmm3\n", "")

# A partial sum of the round kept on the stack.
SPILLED_TREE = TREE.replace("    2c67:", "    2c65:\tvmovdqa64 %zmm3,0x40(%esp)\n    2c67:")

# A third chain: a second accumulator taking the round's first half.
TREE_OF_THREE_CHAINS = TREE.replace(
    "    2c4d:", "    2c4b:\tvpaddq %zmm4,%zmm5,%zmm5\n    2c4d:")

# Addends streamed from memory through a pointer the loop moves on.
STREAMED = """\
    29c0:\tvpaddq (%rsi),%ymm0,%ymm0
    29c4:\tvpaddq 0x20(%rsi),%ymm1,%ymm1
    29c9:\tadd    $0x40,%rsi
    29cd:\tsub    $0x1,%eax
    29d0:\tjne    29c0 <(anonymous namespace)::block_sum_avx2(long, long)+0xc0>
"""

CALLING = """\
    29c0:\tvpaddq %ymm5,%ymm0,%ymm0
    29c4:\tcall   2800 <hide>
    29c9:\tsub    $0x1,%eax
    29cc:\tjne    29c0 <(anonymous namespace)::block_sum_avx2(long, long)+0xc0>
"""


@pytest.mark.parametrize("body, min_chains, chains, fault", [
    (SEVEN_PAIRS, 14, 14, None),
    (SEVEN_PAIRS, 15, 14, "14 chains, fewer than the 15"),
    (FOUR_PAIRS, 8, 8, None),
    (ONE_INDEX, 8, 7, "7 chains, fewer than the 8"),
    (SPILLED_PAIRS, 8, 6, "writes memory: vmovdqa %ymm5, 0x40(%esp)"),
    (STRIDE_THROUGH_A_MOVING_ADDRESS, 8, 8, "reads memory through an address the loop changes: (%edx)"),
    (READING_EVERY_ADD, 8, 8, "8 reads of memory for 8 vector additions, more than one for every two"),
    (STREAMED, 2, 2, "reads memory through an address the loop changes: (%rsi)"),
    (CALLING, 1, 1, "call inside the loop"),
    (TREE, 4, 2, None),
    (SSE2_TREE, 4, 2, None),
    (TREE, 8, 2, "a tree of 4 terms a round, fewer than the 8 additions in flight"),
    (TREE_DROPPING_A_TERM, 4, 2, "7 vector additions for 4 terms, not two a term"),
    (SPILLED_TREE, 4, 2, "writes memory: vmovdqa64 %zmm3, 0x40(%esp)"),
    (TREE_OF_THREE_CHAINS, 4, 3, "3 chains, fewer than the 4 the adders need"),
], ids=["seven pairs", "seven pairs, one short", "four pairs", "one index", "spilled pairs",
        "stride through a moving address", "reading every add", "streamed", "calling", "tree", "sse2 tree",
        "tree, too few terms", "tree dropping a term", "spilled tree", "tree of three chains"])
def test_reads_chains_and_faults(body, min_chains, chains, fault):
    lines, ok = inner_loops.check(HEADER + ENTRY + body + "    2a10:\tret\n", ["avx2"], min_chains)
    text = "\n".join(lines)
    assert f" {chains} chains (" in text
    assert ok == (fault is None), text
    if fault:
        assert f"FAULT: {fault}" in text


def test_names_a_missing_variant():
    lines, ok = inner_loops.check(HEADER + ENTRY + SEVEN_PAIRS, ["avx512"], 14)
    assert not ok
    assert lines == ["avx512: block_sum_avx512 not found in the program"]


def test_takes_the_hot_loop_not_the_tail():
    tail = """\
    2a10:\tadd    %rdx,%rax
    2a13:\tadd    $0x1,%rdx
    2a17:\tsub    $0x1,%rcx
    2a1b:\tjne    2a10 <(anonymous namespace)::block_sum_avx2(long, long)+0x110>
"""
    lines, ok = inner_loops.check(HEADER + ENTRY + SEVEN_PAIRS + tail, ["avx2"], 14)
    assert ok, lines
    assert "14 vector additions" in lines[0]


@pytest.mark.parametrize("instruction, fault", [
    ("decl   0x8(%esp)", "writes memory: decl 0x8(%esp)"),  # a count kept on the stack
    ("incl   (%edx)", "writes memory: incl (%edx)"),
    ("popcnt %eax,%ebx", None),                             # arithmetic, not a pop
    ("bts    $0x3,%edx", "reads memory through an address the loop changes: (%edx)"),
    ("bt     $0x3,%edx", None),                             # reads alone
    ("cmpxchg %eax,%edx", "reads memory through an address the loop changes: (%edx)"),
    ("cmp    %eax,%edx", None),
    ("pushl  %eax", "pushl inside the loop"),
], ids=["decl memory", "incl memory", "popcnt", "bts", "bt", "cmpxchg", "cmp", "push"])
def test_each_instruction_is_read_for_what_it_does(instruction, fault):
    # In the four pairs' loop, whose stride is read through edx.
    body = FOUR_PAIRS.replace("    2cc0:\tsub", f"    2cbf:\t{instruction}\n    2cc0:\tsub")
    lines, ok = inner_loops.check(HEADER + ENTRY + body + "    2a10:\tret\n", ["avx2"], 8)
    text = "\n".join(lines)
    assert ok == (fault is None), text
    if fault:
        assert f"FAULT: {fault}" in text


@pytest.mark.parametrize("format_line, chains", [
    ("build/parsum64:     file format elf64-x86-64", 14),
    ("build/parsum32:     file format elf32-i386", 8),
    ("parsum64.exe:     file format pei-x86-64", 14),
    ("parsum32.exe:     file format pei-i386", 8),
    ("parsum64:     file format elf64-littleaarch64", None),
])
def test_the_chains_a_loop_must_keep_follow_the_programs_format(format_line, chains):
    assert inner_loops.fewest_chains(f"\n{format_line}\n\n\nDisassembly of section .text:\n") == chains


@pytest.mark.parametrize("body", [TREE, SSE2_TREE], ids=["avx-512", "sse2"])
def test_names_a_tree_by_its_terms(body):
    lines, ok = inner_loops.check(HEADER + ENTRY + body + "    2a10:\tret\n", ["avx2"], 4)
    assert ok and "8 vector additions, 2 chains (v0 v2), a tree of 4 terms" in lines[0], lines
