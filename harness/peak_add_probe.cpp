// The machine's limit for the benchmark: the time its default thread team
// needs for 2 x 10^10 64-bit additions at the peak vector rate (the work of
// parsum is one addition into the partial and one step of the index for each
// of 10^10 indices). Each member runs 12 independent chains (CHAINS) of
// vector additions of one width, timed exactly as parsum times its region.
//
//     peak_add_probe          prints the widths this CPU supports, one a line
//     peak_add_probe WIDTH    runs with that width (avx512, avx2 or sse2 on
//                             x86; sve or neon on 64-bit ARM) and prints
//                             "elapsed_ms width team_size"
//
// Which width is fastest is the machine's to say: the widest is not always.

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "peak_add_probe_sve.hpp"
#endif

#include "block_sum_lanes.hpp"
#include "clock_ticks.hpp"
#include "static_schedule.hpp"
#include "wall_clock.hpp"

namespace {

constexpr std::uint64_t ADDITIONS = 20000000000;
// Measured on Zen 3: 12 chains reach a higher rate than 8; more gain nothing.
constexpr int CHAINS = 12;

template <typename V, int LANES, hide_in WHERE>
[[gnu::always_inline]] inline std::uint64_t add_chains(std::uint64_t rounds) {
    V one{};
    for (int l = 0; l < LANES; ++l) one[l] = 1;
    V c0{}, c1{}, c2{}, c3{}, c4{}, c5{}, c6{}, c7{}, c8{}, c9{}, c10{}, c11{};
    for (; rounds != 0; --rounds) {
        c0 += one;
        c1 += one;
        c2 += one;
        c3 += one;
        c4 += one;
        c5 += one;
        c6 += one;
        c7 += one;
        c8 += one;
        c9 += one;
        c10 += one;
        c11 += one;
        hide<WHERE>(c0);
        hide<WHERE>(c1);
        hide<WHERE>(c2);
        hide<WHERE>(c3);
        hide<WHERE>(c4);
        hide<WHERE>(c5);
        hide<WHERE>(c6);
        hide<WHERE>(c7);
        hide<WHERE>(c8);
        hide<WHERE>(c9);
        hide<WHERE>(c10);
        hide<WHERE>(c11);
    }
    V const s = c0 + c1 + c2 + c3 + c4 + c5 + c6 + c7 + c8 + c9 + c10 + c11;
    std::uint64_t sum = 0;
    for (int l = 0; l < LANES; ++l) sum += s[l];
    return sum;
}

#if defined(__x86_64__) || defined(__i386__)

[[gnu::target("avx512f")]] std::uint64_t chains_avx512(std::uint64_t rounds) {
    return add_chains<u64x8, 8, hide_in::avx512_register>(rounds);
}
[[gnu::target("avx2")]] std::uint64_t chains_avx2(std::uint64_t rounds) {
    return add_chains<u64x4, 4, hide_in::sse_register>(rounds);
}
[[gnu::target("sse2")]] std::uint64_t chains_sse2(std::uint64_t rounds) {
    return add_chains<u64x2, 2, hide_in::sse_register>(rounds);
}

#elif defined(__aarch64__) && defined(__linux__)

std::uint64_t chains_neon(std::uint64_t rounds) {
    return add_chains<u64x2, 2, hide_in::neon_register>(rounds);
}

#endif

struct probe {
    char const* name;
    int (*lanes)();  // 64-bit lanes per vector; SVE's are the CPU's to say
    bool (*supported)();
    std::uint64_t (*run)(std::uint64_t rounds);
};

constexpr probe PROBES[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"avx512", [] { return 8; }, [] { return static_cast<bool>(__builtin_cpu_supports("avx512f")); },
     chains_avx512},
    {"avx2", [] { return 4; }, [] { return static_cast<bool>(__builtin_cpu_supports("avx2")); }, chains_avx2},
    {"sse2", [] { return 2; }, [] { return static_cast<bool>(__builtin_cpu_supports("sse2")); }, chains_sse2},
#elif defined(__aarch64__) && defined(__linux__)
    {"sve", sve_lanes, [] { return (getauxval(AT_HWCAP) & HWCAP_SVE) != 0; }, sve_chains},
    {"neon", [] { return 2; }, [] { return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0; }, chains_neon},
#endif
};

int run(probe const& p) {
    int const lanes = p.lanes();
    std::int64_t const total_rounds =
        static_cast<std::int64_t>(ADDITIONS / static_cast<std::uint64_t>(CHAINS * lanes));
    std::uint64_t check = 0;
    int team = 0;
    std::int32_t const first = wall_clock_ms();
#pragma omp parallel reduction(+ : check)
    {
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        static_block(1, total_rounds, 1, static_cast<std::uint32_t>(omp_get_num_threads()),
                     static_cast<std::uint32_t>(omp_get_thread_num()), &lo, &hi);
        if (lo <= hi) check += p.run(static_cast<std::uint64_t>(hi - lo + 1));
#pragma omp master
        team = omp_get_num_threads();
    }
    std::int32_t const second = wall_clock_ms();
    // Every addition added one: the sum is the number of additions made.
    if (check != static_cast<std::uint64_t>(total_rounds) * CHAINS * static_cast<std::uint64_t>(lanes))
        return 1;
    std::printf("%d %s %d\n", elapsed_ticks(first, second), p.name, team);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
#endif
    for (probe const& p : PROBES) {
        if (!p.supported()) continue;
        if (argc < 2) {
            std::printf("%s\n", p.name);
        } else if (std::strcmp(argv[1], p.name) == 0) {
            return run(p);
        }
    }
    return argc < 2 ? 0 : 2;
}
