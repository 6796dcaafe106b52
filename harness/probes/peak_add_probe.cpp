// The machine's limit for the benchmark: the time its default thread team
// needs for 2 x 10^10 64-bit additions at the peak vector rate (the work of
// parsum is one addition into the partial and one step of the index for each
// of 10^10 indices). Each member adds one into independent chains of vector
// additions of one width, timed exactly as parsum times its region.
//
//     peak_add_probe                     the widths this CPU supports, one a line
//     peak_add_probe WIDTH [CHAINS]      the limit on the default team at that width
//                                        (avx512, avx2 or sse2 on x86; sve or neon on
//                                        64-bit ARM) with CHAINS chains (one of those
//                                        --characterise lists; its last by default):
//                                        prints "elapsed_ms width team_size"
//     peak_add_probe --characterise WIDTH
//                                        on this thread alone: "scalar NS", the time of
//                                        one add of a dependent scalar chain (one cycle
//                                        on every core we build for, so the clock), then
//                                        "CHAINS NS" per vector add at each chain count,
//                                        each the fastest of passes interleaved over all
//     peak_add_probe --clock             "scalar NS" alone, in a few milliseconds
//
// How many chains the adders need is latency x adds per cycle: --characterise
// measures both, and the limit runs with at least as many as the registers
// hold, so that no core is left short. "32tree" is the kernel's tree: 32
// terms a round formed off one index and added pairwise into one
// accumulator, two chains carried from round to round. Built for i386 it is
// the 32-bit instruction set's limit: its 8 vector registers hold 7 chains
// and the one they add, 8 chains ("8m") that read the one from memory, or
// the tree, the one loop among them that keeps the adders busy.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#if defined(__aarch64__) && defined(__linux__)
#include "peak_add_probe_sve.hpp"
#endif

#include "block_sum_lanes.hpp"
#include "clock_ticks.hpp"
#include "cpu_features.hpp"
#include "member_places.hpp"
#include "static_schedule.hpp"
#include "sum_range.hpp"
#include "wall_clock.hpp"

namespace {

// The one that every chain adds, in memory for the chains that read it.
template <typename V>
alignas(V) inline constexpr V ONES[1] = {V{} + 1};

// rounds of DEPTH additions of one into each of the chains C..., read from a
// register or, with FROM_MEMORY, from memory; the sum of every lane.
template <typename V, hide_in WHERE, bool FROM_MEMORY, int DEPTH, std::size_t... C>
[[gnu::always_inline]] inline std::uint64_t add_chains(std::uint64_t rounds, std::index_sequence<C...>) {
    V const one = ONES<V>[0];
    V c[sizeof...(C)] = {};
    repeat_rounds(
        rounds, [&]() __attribute__((always_inline)) {
            for (int d = 0; d < DEPTH; ++d) {
                if constexpr (FROM_MEMORY) {
#if defined(__x86_64__) || defined(__i386__)
                    (add_from_memory<WHERE>(c[C], ONES<V>), ...);
#else
                    static_assert(!FROM_MEMORY, "additions from memory are written for x86 alone");
#endif
                } else {
                    ((c[C] += one), ...);
                }
                (hide<WHERE>(c[C]), ...);
            }
        });
    return lane_total((c[C] + ...));
}

// A dependent chain of scalar additions: one cycle each on every core, so the
// clock. Eight a round, so that the loop's own count is off the chain.
std::uint64_t scalar_chain(std::uint64_t rounds) {
    std::uint32_t x = 0;
    for (auto r = static_cast<std::uint32_t>(rounds); r != 0; --r) {
        for (int i = 0; i < 8; ++i) {
            x += 1;
            asm("" : "+r"(x));
        }
    }
    return x;
}

using chains_function = std::uint64_t (*)(std::uint64_t rounds);

// Additions into each chain a round: at least 8 a round in all, so that the
// loop's own branch is never what sets the pace.
constexpr int depth(int chains) {
    return (chains + 7) / chains;
}

// One way to keep chains in flight: how many (its name: "8m" reads the one
// it adds from memory, "8p" is the kernel's own loop of pairs), the additions of one
// vector a round, and what a run of rounds sums to over its lanes.
struct arrangement {
    char const* name;
    chains_function run;
    std::uint64_t adds_per_round;
    std::uint64_t (*total)(std::uint64_t rounds, std::uint64_t lanes);
};

// Every addition of a chain adds one.
template <int CHAINS>
constexpr std::uint64_t chains_total(std::uint64_t rounds, std::uint64_t lanes) {
    return rounds * static_cast<std::uint64_t>(CHAINS * depth(CHAINS)) * lanes;
}

template <typename W, int CHAINS, bool FROM_MEMORY = false>
constexpr arrangement chains(char const* name) {
    return {name, W::template run<CHAINS, FROM_MEMORY>, static_cast<std::uint64_t>(CHAINS * depth(CHAINS)),
            chains_total<CHAINS>};
}

// The kernel's i386 loop, a tree of TREE_TERMS terms a round formed off one
// index (block_sum_lanes.hpp's sum_tree), over the indices that make rounds
// of it: two additions a term, every index from 1 to rounds * lanes *
// TREE_TERMS adding i - 1.
constexpr int TREE_TERMS = 32;
constexpr std::uint64_t tree_total(std::uint64_t rounds, std::uint64_t lanes) {
    return series_sum(1, static_cast<std::int64_t>(rounds * lanes * TREE_TERMS));
}

#if defined(__x86_64__) || defined(__i386__)
template <typename V, hide_in WHERE>
[[gnu::always_inline]] inline std::uint64_t tree_rounds(std::uint64_t rounds) {
    return sum_tree<V, WHERE, TREE_TERMS>(1, static_cast<std::int64_t>(rounds * LANES_OF<V> * TREE_TERMS));
}
#endif

// The chains of each width, compiled for its own instruction set.
#if defined(__x86_64__) || defined(__i386__)
struct avx512 {
    using vector = u64x8;
    template <int CHAINS, bool FROM_MEMORY>
    [[gnu::target("avx512f")]] static std::uint64_t run(std::uint64_t rounds) {
        return add_chains<vector, hide_in::avx512_register, FROM_MEMORY, depth(CHAINS)>(
            rounds, std::make_index_sequence<CHAINS>{});
    }
    [[gnu::target("avx512f")]] static std::uint64_t tree(std::uint64_t rounds) {
        return tree_rounds<vector, hide_in::avx512_register>(rounds);
    }
};
struct avx2 {
    using vector = u64x4;
    template <int CHAINS, bool FROM_MEMORY>
    [[gnu::target("avx2")]] static std::uint64_t run(std::uint64_t rounds) {
        return add_chains<vector, hide_in::sse_register, FROM_MEMORY, depth(CHAINS)>(
            rounds, std::make_index_sequence<CHAINS>{});
    }
    [[gnu::target("avx2")]] static std::uint64_t tree(std::uint64_t rounds) {
        return tree_rounds<vector, hide_in::sse_register>(rounds);
    }
};
struct sse2 {
    using vector = u64x2;
    template <int CHAINS, bool FROM_MEMORY>
    [[gnu::target("sse2")]] static std::uint64_t run(std::uint64_t rounds) {
        return add_chains<vector, hide_in::sse_register, FROM_MEMORY, depth(CHAINS)>(
            rounds, std::make_index_sequence<CHAINS>{});
    }
    [[gnu::target("sse2")]] static std::uint64_t tree(std::uint64_t rounds) {
        return tree_rounds<vector, hide_in::sse_register>(rounds);
    }
};
#elif defined(__aarch64__) && defined(__linux__)
struct neon {
    using vector = u64x2;
    template <int CHAINS, bool FROM_MEMORY>
    static std::uint64_t run(std::uint64_t rounds) {
        static_assert(!FROM_MEMORY);
        return add_chains<vector, hide_in::neon_register, false, depth(CHAINS)>(
            rounds, std::make_index_sequence<CHAINS>{});
    }
};
#endif

// The kernel's tree of terms, two additions a term.
template <typename W>
constexpr arrangement tree(char const* name) {
    return {name, W::tree, 2 * TREE_TERMS, tree_total};
}

// From one chain to as many as the registers hold beside the one they add,
// and the tree; the last is the limit's default: on i386 the tree, the one
// loop its 8 registers hold that keeps the adders busy, elsewhere the most
// chains.
template <typename W>
constexpr arrangement ARRANGEMENTS[] = {
    chains<W, 1>("1"),        chains<W, 2>("2"), chains<W, 3>("3"), chains<W, 4>("4"), chains<W, 6>("6"),
#if defined(__i386__)
    chains<W, 8, true>("8m"), chains<W, 7>("7"), tree<W>("32tree"),
#else
    chains<W, 8>("8"), chains<W, 12>("12"), tree<W>("32tree"), chains<W, 15>("15"),
#endif
};

#if defined(__x86_64__) || (defined(__aarch64__) && defined(__linux__))
// 32 vector registers.
template <typename W>
constexpr arrangement WIDE_ARRANGEMENTS[] = {
    chains<W, 1>("1"),   chains<W, 2>("2"),   chains<W, 3>("3"),   chains<W, 4>("4"),   chains<W, 6>("6"),
    chains<W, 8>("8"),   chains<W, 12>("12"), chains<W, 16>("16"), chains<W, 24>("24"),
#if defined(__x86_64__)
    tree<W>("32tree"),
#endif
    chains<W, 31>("31"),
};
#endif

#if defined(__aarch64__) && defined(__linux__)
constexpr arrangement SVE_ARRANGEMENTS[] = {{"12", sve_chains, 12, chains_total<12>}};
#endif

// The most arrangements a probe lists, beside the scalar chain.
constexpr int MOST_ARRANGEMENTS = 15;

struct probe {
    char const* name;
    int (*lanes)();  // 64-bit lanes per vector; SVE's are the CPU's to say
    bool (*supported)();
    arrangement const* arrangements;
    int arrangement_count;
};

template <std::size_t N>
constexpr int count_of(arrangement const (&)[N]) {
    return static_cast<int>(N);
}

#if defined(__x86_64__)
#define PARSUM_AVX512_ARRANGEMENTS WIDE_ARRANGEMENTS<avx512>
#else
#define PARSUM_AVX512_ARRANGEMENTS ARRANGEMENTS<avx512>
#endif

constexpr probe PROBES[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"avx512", [] { return LANES_OF<avx512::vector>; }, cpu_has_avx512, PARSUM_AVX512_ARRANGEMENTS,
     count_of(PARSUM_AVX512_ARRANGEMENTS)},
    {"avx2", [] { return LANES_OF<avx2::vector>; }, cpu_has_avx2, ARRANGEMENTS<avx2>,
     count_of(ARRANGEMENTS<avx2>)},
    {"sse2", [] { return LANES_OF<sse2::vector>; }, cpu_has_sse2, ARRANGEMENTS<sse2>,
     count_of(ARRANGEMENTS<sse2>)},
#elif defined(__aarch64__) && defined(__linux__)
    {"sve", sve_lanes, cpu_has_sve, SVE_ARRANGEMENTS, count_of(SVE_ARRANGEMENTS)},
    {"neon", [] { return LANES_OF<neon::vector>; }, cpu_has_neon, WIDE_ARRANGEMENTS<neon>,
     count_of(WIDE_ARRANGEMENTS<neon>)},
#endif
};

static_assert(std::all_of(std::begin(PROBES), std::end(PROBES),
                          [](probe const& p) { return p.arrangement_count <= MOST_ARRANGEMENTS; }));

// The limit: the default team, timed and placed exactly as parsum times and
// places its region.
int run_limit(probe const& p, arrangement const& a) {
    auto const lanes = static_cast<std::uint64_t>(p.lanes());
    std::int64_t const total_rounds =
        static_cast<std::int64_t>(ADDITIONS_PER_RUN / (a.adds_per_round * lanes));
    int wrong = 0;
    int team = 0;
    std::int32_t const first = wall_clock_ms();
    begin_placing();
#pragma omp parallel reduction(+ : wrong)
    {
        take_member_place(omp_get_thread_num(), omp_get_num_threads());
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        static_block(1, total_rounds, 1, static_cast<std::uint32_t>(omp_get_num_threads()),
                     static_cast<std::uint32_t>(omp_get_thread_num()), &lo, &hi);
        if (lo <= hi) {
            auto const rounds = static_cast<std::uint64_t>(hi - lo + 1);
            // Every addition was made: the sum is what they add up to.
            if (a.run(rounds) != a.total(rounds, lanes)) wrong += 1;
        }
#pragma omp master
        team = omp_get_num_threads();
    }
    end_placing();
    std::int32_t const second = wall_clock_ms();
    if (wrong != 0) return 1;
    std::printf("%d %s %d\n", elapsed_ticks(first, second), p.name, team);
    return 0;
}

// This thread's CPU time in nanoseconds: what it ran, not what the wall
// clock saw while another task shared its CPU, which would halve the clock
// a chain measures beside one busy loop.
double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// One run of rounds, in nanoseconds of this thread's CPU time per round.
template <typename F>
double ns_per_round(F&& run, std::uint64_t rounds) {
    double const start = thread_cpu_ns();
    std::uint64_t const sum = run(rounds);
    double const took = thread_cpu_ns() - start;
    asm volatile("" : : "r"(sum));
    return took / static_cast<double>(rounds);
}

// About 20 to 200 ms a measurement on this thread alone.
constexpr std::uint64_t CHARACTERISE_ADDS = std::uint64_t{1} << 27;
// Passes over every arrangement. Each takes its fastest pass: another task
// or a slower clock can only slow a run of additions down, never speed it
// up, and passes spread over the whole characterisation leave a noisy moment
// no way to fall on one arrangement alone.
constexpr int PASSES = 7;

int characterise(probe const& p) {
    int const count = 1 + p.arrangement_count;  // the scalar chain first
    double best[1 + MOST_ARRANGEMENTS] = {};
    for (int pass = 0; pass < PASSES; ++pass) {
        // Each pass starts one further on, so that none always follows the same.
        for (int k = 0; k < count; ++k) {
            int const i = (pass + k) % count;
            double ns = 0;
            if (i == 0) {
                ns = ns_per_round(scalar_chain, CHARACTERISE_ADDS / 8) / 8;
            } else {
                arrangement const& a = p.arrangements[i - 1];
                ns = ns_per_round(a.run, CHARACTERISE_ADDS / a.adds_per_round) /
                     static_cast<double>(a.adds_per_round);
            }
            if (pass == 0 || ns < best[i]) best[i] = ns;
        }
    }
    std::printf("scalar %.5f\n", best[0]);
    for (int i = 1; i < count; ++i) std::printf("%s %.5f\n", p.arrangements[i - 1].name, best[i]);
    return 0;
}

// The clock now, from the fastest of a few short runs of the scalar chain:
// what a round's figures ran at.
int measure_clock() {
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        double const ns = ns_per_round(scalar_chain, CHARACTERISE_ADDS / 64) / 8;
        if (attempt == 0 || ns < best) best = ns;
    }
    std::printf("scalar %.5f\n", best);
    return 0;
}

arrangement const* find_arrangement(probe const& p, char const* name) {
    if (name == nullptr) return &p.arrangements[p.arrangement_count - 1];
    for (int i = 0; i < p.arrangement_count; ++i) {
        if (std::strcmp(p.arrangements[i].name, name) == 0) return &p.arrangements[i];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--clock") == 0) return measure_clock();
    bool const characterising = argc == 3 && std::strcmp(argv[1], "--characterise") == 0;
    char const* const width = characterising ? argv[2] : (argc >= 2 ? argv[1] : nullptr);
    for (probe const& p : PROBES) {
        if (!p.supported()) continue;
        if (width == nullptr) {
            std::printf("%s\n", p.name);
        } else if (std::strcmp(width, p.name) == 0) {
            if (characterising) return characterise(p);
            arrangement const* const a = find_arrangement(p, argc >= 3 ? argv[2] : nullptr);
            return a == nullptr ? 2 : run_limit(p, *a);
        }
    }
    return width == nullptr ? 0 : 2;
}
