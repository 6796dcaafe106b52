#pragma once

// The vector loop shared by every variant, instantiated inside functions that
// carry the target attribute of one instruction set, so each instantiation is
// compiled for that set.

#include <cstdint>

// 64-bit lanes in the widths of AVX-512, AVX2 and SSE2 (or NEON) registers.
using u64x8 = std::uint64_t __attribute__((vector_size(64)));
using u64x4 = std::uint64_t __attribute__((vector_size(32)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));

// Where a partial sum is hidden from the optimiser after every round, so that
// it can neither fold the loop into the closed formula of the series nor skip
// an addition. An empty asm that claims to change the value costs no
// instruction when the value already lives where the constraint says.
enum class hide_in {
    sse_register,     // x86: xmm0-15 / ymm0-15
    avx512_register,  // x86: any of zmm0-31
    neon_register,    // AArch64: any of v0-v31
    memory,           // targets without vector registers: correct, not fast
};

// Each constraint is known only to its own target's compilers, even in a
// branch that is never instantiated.
template <hide_in WHERE, typename T>
[[gnu::always_inline]] inline void hide(T& value) {
    if constexpr (WHERE == hide_in::memory) {
        asm("" : "+m"(value));
    } else {
#if defined(__x86_64__) || defined(__i386__)
        static_assert(WHERE == hide_in::sse_register || WHERE == hide_in::avx512_register);
        if constexpr (WHERE == hide_in::sse_register) {
            asm("" : "+x"(value));
        } else {
            asm("" : "+v"(value));
        }
#elif defined(__aarch64__)
        static_assert(WHERE == hide_in::neon_register);
        asm("" : "+w"(value));
#else
        static_assert(WHERE == hide_in::memory, "no vector registers known on this target");
#endif
    }
}

// One round of one index/accumulator pair.
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_and_step(V& partial, V& addends, V const& stride) {
    partial += addends;
    addends += stride;
    hide<WHERE>(partial);
}

// LANES addends a vector of type V holds; UNROLL (1 to MAX_UNROLL) independent pairs of
// index and accumulator vectors, each pair two dependency chains: the index
// steps on, the accumulator adds it. The adders stay busy only with latency x
// adds-per-cycle chains in flight and some slack: 2 to 3 on Intel's cores, 4
// on Zen 4, 8 on Zen 5 (2-cycle adds, 4 a cycle). The pairs are named
// variables, not arrays, so that they stay in registers.
// As many pairs as 32 vector registers hold beside the stride.
constexpr int MAX_UNROLL = 15;

// Runs round() rounds times, counted in 32-bit pieces: on i386 a 64-bit
// counter costs four instructions a round, enough to slow the vector adders
// down (and GCC would keep it in a vector register).
template <typename F>
[[gnu::always_inline]] inline void repeat_rounds(std::uint64_t rounds, F&& round) {
    while (rounds != 0) {
        std::uint32_t const piece = rounds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rounds);
        rounds -= piece;
        for (std::uint32_t r = piece; r != 0; --r) round();
    }
}

// The sum of a vector's lanes, wrapped.
template <typename V>
[[gnu::always_inline]] inline std::uint64_t lane_total(V const& v) {
    std::uint64_t total = 0;
    for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(std::uint64_t)); ++l) total += v[l];
    return total;
}

// The lanes of the accumulators' sum, then the last rest indices one at a
// time from addend on: where the first lane of the first index vector stopped.
template <typename V>
[[gnu::always_inline]] inline std::uint64_t finish(V const& sum, std::uint64_t addend, std::uint64_t rest) {
    std::uint64_t partial = lane_total(sum);
    for (; rest != 0; --rest) {
        partial += addend;
        addend += 1;
        asm("" : "+r"(partial));
    }
    return partial;
}

template <typename V, int LANES, int UNROLL, hide_in WHERE>
[[gnu::always_inline]] inline std::uint64_t sum_lanes(std::int64_t first, std::int64_t last) {
    static_assert(UNROLL >= 1 && UNROLL <= MAX_UNROLL);
    constexpr int WIDTH = LANES * UNROLL;
    std::uint64_t const count = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t const first_addend = static_cast<std::uint64_t>(first) - 1;

    // Lane l of pair u starts at the addend first_addend + u * LANES + l.
    V lane_offsets{};
    V stride{};
    for (int l = 0; l < LANES; ++l) {
        lane_offsets[l] = first_addend + static_cast<std::uint64_t>(l);
        stride[l] = WIDTH;
    }
    V a0 = lane_offsets;
    V a1 = lane_offsets + LANES;
    V a2 = lane_offsets + 2 * LANES;
    V a3 = lane_offsets + 3 * LANES;
    V a4 = lane_offsets + 4 * LANES;
    V a5 = lane_offsets + 5 * LANES;
    V a6 = lane_offsets + 6 * LANES;
    V a7 = lane_offsets + 7 * LANES;
    V a8 = lane_offsets + 8 * LANES;
    V a9 = lane_offsets + 9 * LANES;
    V a10 = lane_offsets + 10 * LANES;
    V a11 = lane_offsets + 11 * LANES;
    V a12 = lane_offsets + 12 * LANES;
    V a13 = lane_offsets + 13 * LANES;
    V a14 = lane_offsets + 14 * LANES;
    V p0{};
    V p1{};
    V p2{};
    V p3{};
    V p4{};
    V p5{};
    V p6{};
    V p7{};
    V p8{};
    V p9{};
    V p10{};
    V p11{};
    V p12{};
    V p13{};
    V p14{};

    // Each round adds WIDTH consecutive addends, then steps every index on.
    repeat_rounds(
        count / WIDTH, [&]() __attribute__((always_inline)) {
            add_and_step<WHERE>(p0, a0, stride);
            if constexpr (UNROLL > 1) add_and_step<WHERE>(p1, a1, stride);
            if constexpr (UNROLL > 2) add_and_step<WHERE>(p2, a2, stride);
            if constexpr (UNROLL > 3) add_and_step<WHERE>(p3, a3, stride);
            if constexpr (UNROLL > 4) add_and_step<WHERE>(p4, a4, stride);
            if constexpr (UNROLL > 5) add_and_step<WHERE>(p5, a5, stride);
            if constexpr (UNROLL > 6) add_and_step<WHERE>(p6, a6, stride);
            if constexpr (UNROLL > 7) add_and_step<WHERE>(p7, a7, stride);
            if constexpr (UNROLL > 8) add_and_step<WHERE>(p8, a8, stride);
            if constexpr (UNROLL > 9) add_and_step<WHERE>(p9, a9, stride);
            if constexpr (UNROLL > 10) add_and_step<WHERE>(p10, a10, stride);
            if constexpr (UNROLL > 11) add_and_step<WHERE>(p11, a11, stride);
            if constexpr (UNROLL > 12) add_and_step<WHERE>(p12, a12, stride);
            if constexpr (UNROLL > 13) add_and_step<WHERE>(p13, a13, stride);
            if constexpr (UNROLL > 14) add_and_step<WHERE>(p14, a14, stride);
        });

    return finish(p0 + p1 + p2 + p3 + p4 + p5 + p6 + p7 + p8 + p9 + p10 + p11 + p12 + p13 + p14, a0[0],
                  count % WIDTH);
}

#if defined(__x86_64__) || defined(__i386__)

// i386 has 8 vector registers: pairs fill them at 3 (6 chains, and the
// stride). One index vector that feeds ACCUMULATORS accumulators holds one
// chain more in the same registers: accumulator k adds index + k * LANES,
// made in one temporary from an offset read from memory, so the index, the
// accumulators and the temporary fill all 8. Each index vector still costs
// two additions, as a pair's does, and every chain one addition a round.
constexpr int ONE_INDEX_ACCUMULATORS = 6;

// The offsets k * LANES of the accumulators, one vector each, in memory:
// there is no register left for them.
template <typename V, int LANES>
alignas(V) inline constexpr V ACCUMULATOR_OFFSETS[ONE_INDEX_ACCUMULATORS] = {
    V{} + 0 * LANES, V{} + 1 * LANES, V{} + 2 * LANES, V{} + 3 * LANES, V{} + 4 * LANES, V{} + 5 * LANES,
};

// sum = addends + table[K], reading the table from memory on every call.
// AVX-512 broadcasts the entry's first lane, an 8-byte read instead of 64;
// AVX2 reads the whole vector; SSE2 has only the two-operand form.
template <int K, hide_in WHERE, typename V, int N>
[[gnu::always_inline]] inline void add_from_memory(V& sum, V const& addends, V const (&table)[N]) {
    static_assert(K >= 0 && K < N);
    V const* const entries = table;
    if constexpr (WHERE == hide_in::avx512_register) {
        asm("vpaddq %c[at](%[entries])%{1to8%}, %[addends], %[sum]"
            : [sum] "=v"(sum)
            : [addends] "v"(addends), [entries] "r"(entries), [at] "i"(K * sizeof(V)), "m"(table));
    } else if constexpr (sizeof(V) == 32) {
        asm("vpaddq %c[at](%[entries]), %[addends], %[sum]"
            : [sum] "=x"(sum)
            : [addends] "x"(addends), [entries] "r"(entries), [at] "i"(K * sizeof(V)), "m"(table));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        sum = addends;
        asm("paddq %c[at](%[entries]), %[sum]"
            : [sum] "+x"(sum)
            : [entries] "r"(entries), [at] "i"(K * sizeof(V)), "m"(table));
    }
}

// partial += addends + table[K], the sum made in a temporary.
template <int K, hide_in WHERE, typename V, int N>
[[gnu::always_inline]] inline void add_shifted(V& partial, V const& addends, V const (&table)[N]) {
    V shifted;
    add_from_memory<K, WHERE>(shifted, addends, table);
    partial += shifted;
    hide<WHERE>(partial);
}

template <typename V, int LANES, hide_in WHERE>
[[gnu::always_inline]] inline std::uint64_t sum_lanes_from_one_index(std::int64_t first, std::int64_t last) {
    static_assert(WHERE != hide_in::memory);
    constexpr int WIDTH = LANES * ONE_INDEX_ACCUMULATORS;
    std::uint64_t const count = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t const first_addend = static_cast<std::uint64_t>(first) - 1;
    auto const& offsets = ACCUMULATOR_OFFSETS<V, LANES>;

    V addends{};
    V stride{};
    for (int l = 0; l < LANES; ++l) {
        addends[l] = first_addend + static_cast<std::uint64_t>(l);
        stride[l] = WIDTH;
    }
    V p0{};
    V p1{};
    V p2{};
    V p3{};
    V p4{};
    V p5{};

    repeat_rounds(
        count / WIDTH, [&]() __attribute__((always_inline)) {
            p0 += addends;
            hide<WHERE>(p0);
            add_shifted<1, WHERE>(p1, addends, offsets);
            add_shifted<2, WHERE>(p2, addends, offsets);
            add_shifted<3, WHERE>(p3, addends, offsets);
            add_shifted<4, WHERE>(p4, addends, offsets);
            add_shifted<5, WHERE>(p5, addends, offsets);
            addends += stride;
            hide<WHERE>(addends);
        });
    return finish(p0 + p1 + p2 + p3 + p4 + p5, addends[0], count % WIDTH);
}

#endif
