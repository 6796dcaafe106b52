// The variants of block_sum, best first, and the choice among them.

#include <cstdint>

#include "block_sum.hpp"
#include "block_sum_lanes.hpp"
#include "cpu_features.hpp"
#if defined(__aarch64__)
#include "block_sum_sve.hpp"
#endif

namespace {

// The arrangement of each loop, by its registers. The adders need latency x
// rate additions in flight, and some slack: Zen 5 adds in 2 cycles, 4 a
// cycle, and peaks from 12 chains; more cost Intel's 1-cycle adders nothing.
// - x86-64 with AVX-512, 32 registers: 12 index/accumulator pairs, 24
//   chains. SSE2, 16 registers: 7 pairs, 14 chains, and the stride.
// - i386's 8 registers, and x86-64's AVX2: a tree. Each round forms 32
//   vectors of terms off one index vector (index + k * lanes, the offsets
//   read from memory by the additions themselves) and adds them pairwise,
//   depth first, into one sum, which the accumulator takes; the index steps
//   on by the round's width. Two additions a term, as in the pairs, but only
//   the index and the accumulator carry from round to round: the terms of a
//   round depend on nothing else, so the core keeps as many additions in
//   flight as it needs however few registers the tree reuses (log2(32) sums
//   and two terms, beside the index and the accumulator: all 8 of i386).
//   A pair is two chains, so 8 registers hold 8 chains at most: 4 pairs ran
//   at 0.56 of parsum64 on Zen 5 (AMD family 26 model 2), the tree at 0.96
//   (AVX-512), one thread pinned. On x86-64 AVX2 it took 0.88 to 0.98 of 7
//   pairs' time (theirs moved with how the build laid the code out); with
//   SSE2, which has no three-operand addition, each term costs a copy more,
//   the tree took 0.93 to 1.06 of the pairs' time, and the pairs stay.
//   Zen 4 adds in one cycle: 4 in flight do; Intel's AVX-512 cores likewise.
//   The tree's reads, one for every two additions, stay within every
//   core's loads: at most 2 a cycle at 4 additions.
// Every core runs the widest vectors it has. On Zen 4 (AMD family 25 model
// 17) i386's 256-bit pairs beat the 512-bit ones by 8 % on one thread while
// nothing else runs on the core, but lose by 15 to 50 % once something does
// and by 3 to 18 % on the full team: twice the instructions for each number
// leave them at the mercy of whatever shares the core.
// - AArch64, 32 registers: 15 pairs and the stride; Neoverse's vector adds
//   take 2 cycles at up to 4 a cycle, so 8 chains would do.
#if defined(__x86_64__) || defined(__i386__)
constexpr int TREE_TERMS = 32;
#endif
#if defined(__x86_64__)
constexpr int UNROLL = 7;
constexpr int AVX512_UNROLL = 12;
#elif defined(__aarch64__)
constexpr int UNROLL = MAX_UNROLL;
#else
constexpr int UNROLL = 4;
#endif

#if defined(__x86_64__)

[[gnu::target("avx512f")]] std::uint64_t block_sum_avx512(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x8, AVX512_UNROLL, hide_in::avx512_register>(first, last);
}

[[gnu::target("avx2")]] std::uint64_t block_sum_avx2(std::int64_t first, std::int64_t last) {
    return sum_tree<u64x4, hide_in::sse_register, TREE_TERMS>(first, last);
}

[[gnu::target("sse2")]] std::uint64_t block_sum_sse2(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, UNROLL, hide_in::sse_register>(first, last);
}

#elif defined(__i386__)

[[gnu::target("avx512f")]] std::uint64_t block_sum_avx512(std::int64_t first, std::int64_t last) {
    return sum_tree<u64x8, hide_in::avx512_register, TREE_TERMS>(first, last);
}

[[gnu::target("avx2")]] std::uint64_t block_sum_avx2(std::int64_t first, std::int64_t last) {
    return sum_tree<u64x4, hide_in::sse_register, TREE_TERMS>(first, last);
}

[[gnu::target("sse2")]] std::uint64_t block_sum_sse2(std::int64_t first, std::int64_t last) {
    return sum_tree<u64x2, hide_in::sse_register, TREE_TERMS>(first, last);
}

#endif

#if defined(__aarch64__) && defined(__linux__)

std::uint64_t block_sum_neon(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, UNROLL, hide_in::neon_register>(first, last);
}

// SVE at 128 bits is NEON's width on the same adders, so it is taken only
// where its vectors are wider.
bool has_wide_sve() {
    return sve_vector_bytes() > 16;
}

#endif

std::uint64_t block_sum_generic(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, UNROLL, hide_in::memory>(first, last);
}

bool always() {
    return true;
}

}  // namespace

block_sum_variant const BLOCK_SUM_VARIANTS[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"avx512", cpu_has_avx512, block_sum_avx512},  // 8 lanes
    {"avx2", cpu_has_avx2, block_sum_avx2},        // 4 lanes
    {"sse2", cpu_has_sse2, block_sum_sse2},        // 2 lanes
#endif
#if defined(__aarch64__) && defined(__linux__)
    {"sve", has_wide_sve, block_sum_sve},    // the CPU's vector length, where wider than NEON's
    {"neon", cpu_has_neon, block_sum_neon},  // 2 lanes
#endif
    {"generic", always, block_sum_generic},  // anywhere: partials pass through memory
};

int const BLOCK_SUM_VARIANT_COUNT = sizeof BLOCK_SUM_VARIANTS / sizeof BLOCK_SUM_VARIANTS[0];
static_assert(sizeof BLOCK_SUM_VARIANTS / sizeof BLOCK_SUM_VARIANTS[0] <= MOST_BLOCK_SUM_VARIANTS,
              "the choice at start-up holds MOST_BLOCK_SUM_VARIANTS");
