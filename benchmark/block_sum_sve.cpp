// block_sum for SVE, written for any vector length: the lanes per vector are
// read from the CPU, not fixed here. This file alone is compiled for SVE, so
// no SVE instruction can reach code that runs on a CPU without it.

#include "block_sum_sve.hpp"

#include <arm_sve.h>

namespace {

// One round of one index/accumulator pair. The partial is hidden in its
// register, as in the other variants, so the optimiser can neither fold the
// loop into the closed formula nor skip an addition.
[[gnu::always_inline]] inline void add_and_step(svuint64_t& partial, svuint64_t& addends, svuint64_t stride) {
    svbool_t const all = svptrue_b64();
    partial = svadd_u64_x(all, partial, addends);
    addends = svadd_u64_x(all, addends, stride);
    asm("" : "+w"(partial));
}

}  // namespace

std::uint64_t block_sum_sve(std::int64_t first, std::int64_t last) {
    // 15 pairs and the stride fill 31 of the 32 vector registers.
    constexpr std::uint64_t UNROLL = 15;
    std::uint64_t const lanes = svcntd();
    std::uint64_t const width = lanes * UNROLL;
    std::uint64_t const count = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t const first_addend = static_cast<std::uint64_t>(first) - 1;

    // Lane l of pair u starts at the addend first_addend + u * lanes + l.
    // The pairs are named one by one, where the other variants share
    // sum_lanes's generic body: a sizeless vector can be neither an element
    // of an array nor a member of a class, so no pack of them can be held.
    svuint64_t const stride = svdup_n_u64(width);
    svuint64_t a0 = svindex_u64(first_addend, 1);
    svuint64_t a1 = svindex_u64(first_addend + 1 * lanes, 1);
    svuint64_t a2 = svindex_u64(first_addend + 2 * lanes, 1);
    svuint64_t a3 = svindex_u64(first_addend + 3 * lanes, 1);
    svuint64_t a4 = svindex_u64(first_addend + 4 * lanes, 1);
    svuint64_t a5 = svindex_u64(first_addend + 5 * lanes, 1);
    svuint64_t a6 = svindex_u64(first_addend + 6 * lanes, 1);
    svuint64_t a7 = svindex_u64(first_addend + 7 * lanes, 1);
    svuint64_t a8 = svindex_u64(first_addend + 8 * lanes, 1);
    svuint64_t a9 = svindex_u64(first_addend + 9 * lanes, 1);
    svuint64_t a10 = svindex_u64(first_addend + 10 * lanes, 1);
    svuint64_t a11 = svindex_u64(first_addend + 11 * lanes, 1);
    svuint64_t a12 = svindex_u64(first_addend + 12 * lanes, 1);
    svuint64_t a13 = svindex_u64(first_addend + 13 * lanes, 1);
    svuint64_t a14 = svindex_u64(first_addend + 14 * lanes, 1);
    svuint64_t p0 = svdup_n_u64(0);
    svuint64_t p1 = svdup_n_u64(0);
    svuint64_t p2 = svdup_n_u64(0);
    svuint64_t p3 = svdup_n_u64(0);
    svuint64_t p4 = svdup_n_u64(0);
    svuint64_t p5 = svdup_n_u64(0);
    svuint64_t p6 = svdup_n_u64(0);
    svuint64_t p7 = svdup_n_u64(0);
    svuint64_t p8 = svdup_n_u64(0);
    svuint64_t p9 = svdup_n_u64(0);
    svuint64_t p10 = svdup_n_u64(0);
    svuint64_t p11 = svdup_n_u64(0);
    svuint64_t p12 = svdup_n_u64(0);
    svuint64_t p13 = svdup_n_u64(0);
    svuint64_t p14 = svdup_n_u64(0);

    for (std::uint64_t rounds = count / width; rounds != 0; --rounds) {
        add_and_step(p0, a0, stride);
        add_and_step(p1, a1, stride);
        add_and_step(p2, a2, stride);
        add_and_step(p3, a3, stride);
        add_and_step(p4, a4, stride);
        add_and_step(p5, a5, stride);
        add_and_step(p6, a6, stride);
        add_and_step(p7, a7, stride);
        add_and_step(p8, a8, stride);
        add_and_step(p9, a9, stride);
        add_and_step(p10, a10, stride);
        add_and_step(p11, a11, stride);
        add_and_step(p12, a12, stride);
        add_and_step(p13, a13, stride);
        add_and_step(p14, a14, stride);
    }

    svbool_t const all = svptrue_b64();
    // The pairs' sums one by one, for the same reason.
    svuint64_t sum = p0;
    sum = svadd_u64_x(all, sum, p1);
    sum = svadd_u64_x(all, sum, p2);
    sum = svadd_u64_x(all, sum, p3);
    sum = svadd_u64_x(all, sum, p4);
    sum = svadd_u64_x(all, sum, p5);
    sum = svadd_u64_x(all, sum, p6);
    sum = svadd_u64_x(all, sum, p7);
    sum = svadd_u64_x(all, sum, p8);
    sum = svadd_u64_x(all, sum, p9);
    sum = svadd_u64_x(all, sum, p10);
    sum = svadd_u64_x(all, sum, p11);
    sum = svadd_u64_x(all, sum, p12);
    sum = svadd_u64_x(all, sum, p13);
    sum = svadd_u64_x(all, sum, p14);
    std::uint64_t partial = svaddv_u64(all, sum);

    // The last count % width indices, one at a time, carrying on from where
    // the first pair's first lane stopped.
    std::uint64_t addend = svlasta_u64(svpfalse_b(), a0);
    for (std::uint64_t rest = count % width; rest != 0; --rest) {
        partial += addend;
        addend += 1;
        asm("" : "+r"(partial));
    }
    return partial;
}
