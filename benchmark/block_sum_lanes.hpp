#pragma once

// The vector loop shared by every variant, instantiated inside functions that
// carry the target attribute of one instruction set, so each instantiation is
// compiled for that set.

#include <cstdint>

// 64-bit lanes in the widths of AVX-512, AVX2 and SSE2 registers.
using u64x8 = std::uint64_t __attribute__((vector_size(64)));
using u64x4 = std::uint64_t __attribute__((vector_size(32)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));

// Where a partial sum is hidden from the optimiser after every round, so that
// it can neither fold the loop into the closed formula of the series nor skip
// an addition. An empty asm that claims to change the value costs no
// instruction when the value already lives where the constraint says.
enum class hide_in {
    sse_register,     // xmm0-15 / ymm0-15
    avx512_register,  // any of zmm0-31
    memory,           // targets without vector registers: correct, not fast
};

template <hide_in WHERE, typename T>
[[gnu::always_inline]] inline void hide(T& value) {
    if constexpr (WHERE == hide_in::sse_register) {
        asm("" : "+x"(value));
    } else if constexpr (WHERE == hide_in::avx512_register) {
        asm("" : "+v"(value));
    } else {
        asm("" : "+m"(value));
    }
}

// One round of one index/accumulator pair.
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_and_step(V& partial, V& addends, V const& stride) {
    partial += addends;
    addends += stride;
    hide<WHERE>(partial);
}

// LANES addends a vector of type V holds; UNROLL (1 to 6) independent pairs of
// index and accumulator vectors keep every vector adder busy, each pair one
// dependency chain of latency 1 a round. The pairs are named variables, not
// arrays, so that they stay in registers.
template <typename V, int LANES, int UNROLL, hide_in WHERE>
[[gnu::always_inline]] inline std::uint64_t sum_lanes(std::int64_t first, std::int64_t last) {
    static_assert(UNROLL >= 1 && UNROLL <= 6);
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
    V p0{};
    V p1{};
    V p2{};
    V p3{};
    V p4{};
    V p5{};

    // Each round adds WIDTH consecutive addends, then steps every index on.
    // The rounds are counted in 32-bit pieces: on i386 a 64-bit counter costs
    // four instructions a round, enough to slow the vector adders down.
    for (std::uint64_t rounds = count / WIDTH; rounds != 0;) {
        std::uint32_t const piece = rounds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rounds);
        rounds -= piece;
        for (std::uint32_t r = piece; r != 0; --r) {
            add_and_step<WHERE>(p0, a0, stride);
            if constexpr (UNROLL > 1) add_and_step<WHERE>(p1, a1, stride);
            if constexpr (UNROLL > 2) add_and_step<WHERE>(p2, a2, stride);
            if constexpr (UNROLL > 3) add_and_step<WHERE>(p3, a3, stride);
            if constexpr (UNROLL > 4) add_and_step<WHERE>(p4, a4, stride);
            if constexpr (UNROLL > 5) add_and_step<WHERE>(p5, a5, stride);
        }
    }

    V const sum = p0 + p1 + p2 + p3 + p4 + p5;
    std::uint64_t partial = 0;
    for (int l = 0; l < LANES; ++l) partial += sum[l];

    // The last count % WIDTH indices, one at a time, carrying on from where
    // the first pair's first lane stopped.
    std::uint64_t addend = a0[0];
    for (std::uint64_t rest = count % WIDTH; rest != 0; --rest) {
        partial += addend;
        addend += 1;
        asm("" : "+r"(partial));
    }
    return partial;
}
