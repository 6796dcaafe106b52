// The variants of block_sum, best first, and the choice among them.

#include <cstdint>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

#include "block_sum.hpp"
#include "block_sum_lanes.hpp"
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
// - i386, 8 registers: one index vector feeding 6 accumulators, 7 chains
//   (sum_lanes_from_one_index); 3 pairs give 6, a fourth spills.
// - AArch64, 32 registers: 15 pairs and the stride; Neoverse's vector adds
//   take 2 cycles at up to 4 a cycle, so 8 chains would do.
#if defined(__x86_64__)
constexpr int UNROLL = 7;
constexpr int AVX512_UNROLL = 12;
#elif defined(__aarch64__)
constexpr int UNROLL = MAX_UNROLL;
#else
constexpr int UNROLL = 3;
#endif

#if defined(__x86_64__) || defined(__i386__)

#if defined(__x86_64__)

[[gnu::target("avx512f")]] std::uint64_t block_sum_avx512(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x8, 8, AVX512_UNROLL, hide_in::avx512_register>(first, last);
}

[[gnu::target("avx2")]] std::uint64_t block_sum_avx2(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x4, 4, UNROLL, hide_in::sse_register>(first, last);
}

[[gnu::target("sse2")]] std::uint64_t block_sum_sse2(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, 2, UNROLL, hide_in::sse_register>(first, last);
}

#else

[[gnu::target("avx512f")]] std::uint64_t block_sum_avx512(std::int64_t first, std::int64_t last) {
    return sum_lanes_from_one_index<u64x8, 8, hide_in::avx512_register>(first, last);
}

[[gnu::target("avx2")]] std::uint64_t block_sum_avx2(std::int64_t first, std::int64_t last) {
    return sum_lanes_from_one_index<u64x4, 4, hide_in::sse_register>(first, last);
}

[[gnu::target("sse2")]] std::uint64_t block_sum_sse2(std::int64_t first, std::int64_t last) {
    return sum_lanes_from_one_index<u64x2, 2, hide_in::sse_register>(first, last);
}

#endif

// __builtin_cpu_supports also checks that the OS saves the wider registers.
bool has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool has_sse2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

#endif

#if defined(__aarch64__) && defined(__linux__)

std::uint64_t block_sum_neon(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, 2, UNROLL, hide_in::neon_register>(first, last);
}

// What the kernel reports of the CPU, read without running an instruction
// that the CPU might lack.
bool has_neon() {
    return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
}

// SVE at 128 bits is NEON's width on the same adders, so it is taken only
// where its vectors are wider.
bool has_wide_sve() {
    if ((getauxval(AT_HWCAP) & HWCAP_SVE) == 0) return false;
    int const vector_length = prctl(PR_SVE_GET_VL);
    return vector_length >= 0 && (vector_length & PR_SVE_VL_LEN_MASK) > 16;
}

#endif

std::uint64_t block_sum_generic(std::int64_t first, std::int64_t last) {
    return sum_lanes<u64x2, 2, UNROLL, hide_in::memory>(first, last);
}

bool always() {
    return true;
}

}  // namespace

block_sum_variant const BLOCK_SUM_VARIANTS[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"avx512", has_avx512, block_sum_avx512},  // 8 lanes
    {"avx2", has_avx2, block_sum_avx2},        // 4 lanes
    {"sse2", has_sse2, block_sum_sse2},        // 2 lanes
#endif
#if defined(__aarch64__) && defined(__linux__)
    {"sve", has_wide_sve, block_sum_sve},  // the CPU's vector length, where wider than NEON's
    {"neon", has_neon, block_sum_neon},    // 2 lanes
#endif
    {"generic", always, block_sum_generic},  // anywhere: partials pass through memory
};

int const BLOCK_SUM_VARIANT_COUNT = sizeof BLOCK_SUM_VARIANTS / sizeof BLOCK_SUM_VARIANTS[0];
