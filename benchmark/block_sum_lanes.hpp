#pragma once

// The vector loop shared by every variant, instantiated inside functions that
// carry the target attribute of one instruction set, so each instantiation is
// compiled for that set.

#include <cstddef>
#include <cstdint>
#include <type_traits>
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

#if defined(__x86_64__) || defined(__i386__)
// The additions of a tree (sum_tree below), each one instruction in an asm
// statement of its own, volatile so that every round keeps them in the
// order written, the order that holds a round in i386's 8 registers; and
// the optimiser, which sees none of them, can neither fold a term into the
// closed formula nor skip one.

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
// two-operand form. (The harness's probe: chains that read what they add.)
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_from_memory(V& sum, V const* at) {
    if constexpr (WHERE == hide_in::avx512_register) {
        asm volatile("vpaddq %[at]%{1to8%}, %[sum], %[sum]" : [sum] "+v"(sum) : [at] "m"(*at));
    } else if constexpr (sizeof(V) == 32) {
        asm volatile("vpaddq %[at], %[sum], %[sum]" : [sum] "+x"(sum) : [at] "m"(*at));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        asm volatile("paddq %[at], %[sum]" : [sum] "+x"(sum) : [at] "m"(*at));
    }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// out = a + b in registers, a and b left as they were: one instruction
// where the set has three operands, a copy and an addition in SSE2.
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_into(V& out, V const& a, V const& b) {
    if constexpr (WHERE == hide_in::avx512_register) {
        asm volatile("vpaddq %[b], %[a], %[out]" : [out] "=v"(out) : [a] "v"(a), [b] "v"(b));
    } else if constexpr (sizeof(V) == 32) {
        asm volatile("vpaddq %[b], %[a], %[out]" : [out] "=x"(out) : [a] "x"(a), [b] "x"(b));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        asm volatile("movdqa %[a], %[out]\n\tpaddq %[b], %[out]" : [out] "=&x"(out) : [a] "x"(a), [b] "x"(b));
    }
}

// out = index + offset K of the table in memory, the index left as it was:
// the offset read by the addition itself, at a fixed displacement from the
// table's one base register (AVX-512 broadcasts the entry's first lane).
// The table is a constant, so the read needs no operand of its own, which
// would cost i386 a register or a reload a term.
template <hide_in WHERE, int K, typename V, typename E>
[[gnu::always_inline]] inline void add_offset(V& out, V const& index, E const* table) {
    constexpr int AT = K * static_cast<int>(sizeof(E));
    if constexpr (WHERE == hide_in::avx512_register) {
        asm volatile("vpaddq %c[at](%[table])%{1to8%}, %[index], %[out]"
                     : [out] "=v"(out)
                     : [index] "v"(index), [table] "r"(table), [at] "i"(AT));
    } else if constexpr (sizeof(V) == 32) {
        asm volatile("vpaddq %c[at](%[table]), %[index], %[out]"
                     : [out] "=x"(out)
                     : [index] "x"(index), [table] "r"(table), [at] "i"(AT));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        asm volatile("movdqa %[index], %[out]\n\tpaddq %c[at](%[table]), %[out]"
                     : [out] "=&x"(out)
                     : [index] "x"(index), [table] "r"(table), [at] "i"(AT));
    }
}

// sum += offset K of the table in memory, in place, as add_offset reads it.
template <hide_in WHERE, int K, typename V, typename E>
[[gnu::always_inline]] inline void add_offset_in_place(V& sum, E const* table) {
    constexpr int AT = K * static_cast<int>(sizeof(E));
    if constexpr (WHERE == hide_in::avx512_register) {
        asm volatile("vpaddq %c[at](%[table])%{1to8%}, %[sum], %[sum]"
                     : [sum] "+v"(sum)
                     : [table] "r"(table), [at] "i"(AT));
    } else if constexpr (sizeof(V) == 32) {
        asm volatile("vpaddq %c[at](%[table]), %[sum], %[sum]"
                     : [sum] "+x"(sum)
                     : [table] "r"(table), [at] "i"(AT));
    } else {
        static_assert(WHERE == hide_in::sse_register && sizeof(V) == 16);
        asm volatile("paddq %c[at](%[table]), %[sum]" : [sum] "+x"(sum) : [table] "r"(table), [at] "i"(AT));
    }
}

// Offset k of a tree's terms, k * LANES in every lane, for k = 0 .. TERMS:
// the last is the stride of a round. AVX-512 broadcasts an entry's one lane,
// so its entries are single lanes, 8 bytes apart, each displacement a byte
// long; the others read whole vectors.
template <hide_in WHERE, typename V>
using offset_entry = std::conditional_t<WHERE == hide_in::avx512_register, std::uint64_t, V>;

template <hide_in WHERE, typename V, std::size_t... K>
constexpr auto make_offsets(std::index_sequence<K...>) {
    using E = offset_entry<WHERE, V>;
    struct table {
        alignas(V) E at[sizeof...(K)];
    };
    return table{{(E{} + static_cast<std::uint64_t>(K * LANES_OF<V>))...}};
}

template <hide_in WHERE, typename V, int TERMS>
inline constexpr auto TREE_OFFSETS = make_offsets<WHERE, V>(std::make_index_sequence<TERMS + 1>{});

// The sum of terms FIRST .. FIRST + COUNT - 1 of a round, each the index
// plus its offset, added pairwise, depth first, so that log2(COUNT) partial
// sums and two terms are alive at once: 32 terms fit i386's 8 registers
// beside the index and the accumulator.
template <typename V, hide_in WHERE, int FIRST, int COUNT, typename E>
[[gnu::always_inline]] inline void tree_of_terms(V& sum, V const& index, E const* offsets) {
    if constexpr (COUNT == 1) {
        static_assert(FIRST > 0);
        add_offset<WHERE, FIRST>(sum, index, offsets);
    } else if constexpr (FIRST == 0 && COUNT == 2) {
        V term;
        add_offset<WHERE, 1>(term, index, offsets);
        add_into<WHERE>(sum, index, term);
    } else {
        tree_of_terms<V, WHERE, FIRST, COUNT / 2>(sum, index, offsets);
        V rest;
        tree_of_terms<V, WHERE, FIRST + COUNT / 2, COUNT / 2>(rest, index, offsets);
        add_in_turn<WHERE>(sum, rest);
    }
}

// TERMS vectors of consecutive addends a round, formed off one index vector
// and added by a tree into one accumulator: two additions a term, as in the
// pairs, but only the index and the accumulator carry from round to round.
// The adders need latency x rate additions in flight; a pair is two chains
// a round, so i386's 8 registers hold 8 chains at most, while a round's
// terms depend on nothing but the index, and the core renames the few
// registers the tree reuses to keep as many in flight as it needs.
template <typename V, hide_in WHERE, int TERMS>
[[gnu::always_inline]] inline std::uint64_t sum_tree(std::int64_t first, std::int64_t last) {
    static_assert(TERMS >= 2 && (TERMS & (TERMS - 1)) == 0, "a whole tree");
    constexpr int LANES = LANES_OF<V>;
    constexpr int WIDTH = LANES * TERMS;
    std::uint64_t const count = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t const first_addend = static_cast<std::uint64_t>(first) - 1;
    V index{};
    for (int l = 0; l < LANES; ++l) index[l] = first_addend + static_cast<std::uint64_t>(l);
    V partial{};
    auto const* const offsets = TREE_OFFSETS<WHERE, V, TERMS>.at;
    repeat_rounds(
        count / WIDTH, [&]() __attribute__((always_inline)) {
            V round;
            tree_of_terms<V, WHERE, 0, TERMS>(round, index, offsets);
            add_in_turn<WHERE>(partial, round);
            add_offset_in_place<WHERE, TERMS>(index, offsets);
        });
    return finish(partial, index[0], count % WIDTH);
}
#endif

// One round of one index/accumulator pair: two additions, one a chain each.
template <hide_in WHERE, typename V>
[[gnu::always_inline]] inline void add_and_step(V& partial, V& addends, V const& stride) {
    partial += addends;
    addends += stride;
    hide<WHERE>(partial);
}

// The pairs' loop: PAIR... numbers the pairs (0 to UNROLL - 1); lane l of
// pair u starts at the addend first_addend + u * LANES + l.
template <typename V, hide_in WHERE, std::size_t... PAIR>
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
            (add_and_step<WHERE>(partials[PAIR], addends[PAIR], stride), ...);
        });

    return finish((partials[PAIR] + ...), addends[0][0], count % WIDTH);
}

// LANES_OF<V> addends a vector of type V holds; UNROLL (1 to MAX_UNROLL) independent
// pairs of index and accumulator vectors, each pair two dependency chains: the
// index steps on, the accumulator adds it. The adders stay busy only with
// latency x adds-per-cycle chains in flight and some slack: 2 to 3 on Intel's
// cores, 4 on Zen 4, 8 on Zen 5 (2-cycle adds, 4 a cycle).
template <typename V, int UNROLL, hide_in WHERE>
[[gnu::always_inline]] inline std::uint64_t sum_lanes(std::int64_t first, std::int64_t last) {
    static_assert(UNROLL >= 1 && UNROLL <= MAX_UNROLL);
    return sum_pairs<V, WHERE>(first, last, std::make_index_sequence<UNROLL>{});
}
