#pragma once

// The vector loop shared by every variant, instantiated inside functions that
// carry the target attribute of one instruction set, so each instantiation is
// compiled for that set.

#include <cstddef>
#include <cstdint>
#include <utility>

// 64-bit lanes in the widths of AVX-512, AVX2 and SSE2 (or NEON) registers.
using u64x8 = std::uint64_t __attribute__((vector_size(64)));
using u64x4 = std::uint64_t __attribute__((vector_size(32)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));

// The 64-bit lanes a vector type holds.
template <typename V>
inline constexpr int LANES_OF = static_cast<int>(sizeof(V) / sizeof(std::uint64_t));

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

// As many index/accumulator pairs as 32 vector registers hold beside the
// stride.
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
    for (int l = 0; l < LANES_OF<V>; ++l) total += v[l];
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

// Where the index vectors' stride lives: in a register of its own, or in
// memory, read by every step, where the registers hold nothing but the pairs
// (i386: 4 pairs fill its 8).
enum class stride_in {
    vector_register,
    memory,
};

// The stride of WIDTH addends a round in every lane, for the loops that read
// it from memory.
template <typename V, int WIDTH>
alignas(V) inline constexpr V STRIDE_IN_MEMORY[1] = {V{} + WIDTH};

#if defined(__x86_64__) || defined(__i386__)
// The two additions of a pair whose stride is read from memory, each one
// instruction in an asm statement of its own, volatile so that every round
// keeps them in the order written, pair after pair: GCC otherwise groups the
// memory-operand additions of every pair together, which Zen 4 runs up to a
// third slower than pairs taken in turn.

// sum += addend, both in registers.
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_in_turn(V& sum, V const& addend) {
    if constexpr (WHERE == hide_in::avx512_register) {
        asm volatile("vpaddq %[addend], %[sum], %[sum]" : [sum] "+v"(sum) : [addend] "v"(addend));
    } else if constexpr (sizeof(V) == 32) {
        asm volatile("vpaddq %[addend], %[sum], %[sum]" : [sum] "+x"(sum) : [addend] "x"(addend));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        asm volatile("paddq %[addend], %[sum]" : [sum] "+x"(sum) : [addend] "x"(addend));
    }
}

// sum += the vector in memory, read by the addition itself: the read costs
// no addition and no register. AVX-512 broadcasts the entry's first lane, an
// 8-byte read instead of 64; AVX2 reads the whole vector; SSE2 has only the
// two-operand form.
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_from_memory(V& sum, V const (&addend)[1]) {
    V const* const at = addend;
    if constexpr (WHERE == hide_in::avx512_register) {
        asm volatile("vpaddq (%[at])%{1to8%}, %[sum], %[sum]" : [sum] "+v"(sum) : [at] "r"(at), "m"(addend));
    } else if constexpr (sizeof(V) == 32) {
        asm volatile("vpaddq (%[at]), %[sum], %[sum]" : [sum] "+x"(sum) : [at] "r"(at), "m"(addend));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        asm volatile("paddq (%[at]), %[sum]" : [sum] "+x"(sum) : [at] "r"(at), "m"(addend));
    }
}
#endif

// One round of one index/accumulator pair: two additions, one a chain each.
template <hide_in WHERE, stride_in STRIDE, int WIDTH, typename V>
[[gnu::always_inline]] inline void add_and_step(V& partial, V& addends, V const& stride) {
    if constexpr (STRIDE == stride_in::memory) {
#if defined(__x86_64__) || defined(__i386__)
        add_in_turn<WHERE>(partial, addends);
        add_from_memory<WHERE>(addends, STRIDE_IN_MEMORY<V, WIDTH>);
#else
        static_assert(STRIDE != stride_in::memory, "strides from memory are written for x86 alone");
#endif
    } else {
        partial += addends;
        addends += stride;
        hide<WHERE>(partial);
    }
}

// The pairs' loop: PAIR... numbers the pairs (0 to UNROLL - 1); lane l of
// pair u starts at the addend first_addend + u * LANES + l.
template <typename V, hide_in WHERE, stride_in STRIDE, std::size_t... PAIR>
[[gnu::always_inline]] inline std::uint64_t sum_pairs(std::int64_t first, std::int64_t last,
                                                      std::index_sequence<PAIR...>) {
    constexpr int LANES = LANES_OF<V>;
    constexpr int WIDTH = LANES * static_cast<int>(sizeof...(PAIR));
    std::uint64_t const count = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t const first_addend = static_cast<std::uint64_t>(first) - 1;

    V lane_offsets{};
    V stride{};
    for (int l = 0; l < LANES; ++l) {
        lane_offsets[l] = first_addend + static_cast<std::uint64_t>(l);
        stride[l] = WIDTH;
    }
    // Indexed by constants alone, so that the optimiser keeps every element
    // in a register of its own.
    V addends[] = {(lane_offsets + static_cast<std::uint64_t>(PAIR * LANES))...};
    V partials[sizeof...(PAIR)] = {};

    // Each round adds WIDTH consecutive addends, then steps every index on,
    // pair after pair.
    repeat_rounds(
        count / WIDTH, [&]() __attribute__((always_inline)) {
            (add_and_step<WHERE, STRIDE, WIDTH>(partials[PAIR], addends[PAIR], stride), ...);
        });

    return finish((partials[PAIR] + ...), addends[0][0], count % WIDTH);
}

// LANES_OF<V> addends a vector of type V holds; UNROLL (1 to MAX_UNROLL) independent
// pairs of index and accumulator vectors, each pair two dependency chains: the
// index steps on, the accumulator adds it. The adders stay busy only with
// latency x adds-per-cycle chains in flight and some slack: 2 to 3 on Intel's
// cores, 4 on Zen 4, 8 on Zen 5 (2-cycle adds, 4 a cycle).
template <typename V, int UNROLL, hide_in WHERE, stride_in STRIDE = stride_in::vector_register>
[[gnu::always_inline]] inline std::uint64_t sum_lanes(std::int64_t first, std::int64_t last) {
    static_assert(UNROLL >= 1 && UNROLL <= MAX_UNROLL);
    return sum_pairs<V, WHERE, STRIDE>(first, last, std::make_index_sequence<UNROLL>{});
}
