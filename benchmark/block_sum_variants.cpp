// The variants of block_sum, best first, and the choice among them.

#include <cstdint>

#include "block_sum.hpp"
#include "block_sum_lanes.hpp"
#include "cpu_features.hpp"
#if defined(__aarch64__)
#include "block_sum_sve.hpp"
#endif

namespace {

// The arrangement of each loop, by its registers. Every x86 core adds at its
// peak with at least 14 chains (Zen 5: 2-cycle adds, 4 a cycle, and slack);
// more cost Intel's 1-cycle adders nothing.
// - x86-64, 16 vector registers (AVX2, SSE2): 7 pairs, 14 chains, and the
//   stride.
// - x86-64 with AVX-512, 32 registers: 12 pairs, 24 chains.
// - i386, 8 registers: 4 pairs, 8 chains, with the stride read from memory by
//   every step of an index. A read for every second addition is well within
//   what the loads can do, and costs no addition, where a stride in a
//   register leaves room for 3 pairs only.
// Every core runs the widest vectors it has. On Zen 4 (AMD family 25 model
// 17) i386's 256-bit pairs beat the 512-bit ones by 8 % on one thread while
// nothing else runs on the core, but lose by 15 to 50 % once something does
// and by 3 to 18 % on the full team: twice the instructions for each number
// leave them at the mercy of whatever shares the core.
// - AArch64, 32 registers: 15 pairs and the stride; Neoverse's vector adds
//   take 2 cycles at up to 4 a cycle, so 8 chains would do.
#if defined(__x86_64__)
constexpr int UNROLL = 7;
constexpr int AVX512_UNROLL = 12;
constexpr stride_in STRIDE = stride_in::vector_register;
#elif defined(__aarch64__)
constexpr int UNROLL = MAX_UNROLL;
#else
constexpr int UNROLL = 4;
constexpr int AVX512_UNROLL = UNROLL;
constexpr stride_in STRIDE = stride_in::memory;
#endif

#if defined(__x86_64__) || defined(__i386__)

[[gnu::target("avx512f")]] std::uint64_t block_sum_avx512(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x8, AVX512_UNROLL, hide_in::avx512_register, STRIDE>(first, last);
}

[[gnu::target("avx2")]] std::uint64_t block_sum_avx2(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x4, UNROLL, hide_in::sse_register, STRIDE>(first, last);
}

[[gnu::target("sse2")]] std::uint64_t block_sum_sse2(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, UNROLL, hide_in::sse_register, STRIDE>(first, last);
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
