// The peak-rate probe's chains for SVE at any vector length.

#include "peak_add_probe_sve.hpp"

#include <arm_sve.h>

int sve_lanes() {
    // svcntd counts the lanes at run time, 4 for 256-bit vectors, and is itself an SVE
    // instruction.
    return static_cast<int>(svcntd());
}

std::uint64_t sve_chains(std::uint64_t rounds) {
    svbool_t const all = svptrue_b64();
    svuint64_t const one = svdup_n_u64(1);
    svuint64_t c0 = svdup_n_u64(0);
    svuint64_t c1 = svdup_n_u64(0);
    svuint64_t c2 = svdup_n_u64(0);
    svuint64_t c3 = svdup_n_u64(0);
    svuint64_t c4 = svdup_n_u64(0);
    svuint64_t c5 = svdup_n_u64(0);
    svuint64_t c6 = svdup_n_u64(0);
    svuint64_t c7 = svdup_n_u64(0);
    svuint64_t c8 = svdup_n_u64(0);
    svuint64_t c9 = svdup_n_u64(0);
    svuint64_t c10 = svdup_n_u64(0);
    svuint64_t c11 = svdup_n_u64(0);
    // Zero rounds skip the loop and return 0.
    for (; rounds != 0; --rounds) {
        // Each addition needs its own chain's previous result, so one chain runs serially while
        // the twelve can overlap.
        c0 = svadd_u64_x(all, c0, one);
        // The empty asm emits no instruction but claims to change the register, so the compiler
        // can neither fold the rounds into one multiplication nor merge the twelve equal chains.
        asm("" : "+w"(c0));
        c1 = svadd_u64_x(all, c1, one);
        asm("" : "+w"(c1));
        c2 = svadd_u64_x(all, c2, one);
        asm("" : "+w"(c2));
        c3 = svadd_u64_x(all, c3, one);
        asm("" : "+w"(c3));
        c4 = svadd_u64_x(all, c4, one);
        asm("" : "+w"(c4));
        c5 = svadd_u64_x(all, c5, one);
        asm("" : "+w"(c5));
        c6 = svadd_u64_x(all, c6, one);
        asm("" : "+w"(c6));
        c7 = svadd_u64_x(all, c7, one);
        asm("" : "+w"(c7));
        c8 = svadd_u64_x(all, c8, one);
        asm("" : "+w"(c8));
        c9 = svadd_u64_x(all, c9, one);
        asm("" : "+w"(c9));
        c10 = svadd_u64_x(all, c10, one);
        asm("" : "+w"(c10));
        c11 = svadd_u64_x(all, c11, one);
        asm("" : "+w"(c11));
    }
    // Every chain goes into the result, which keeps its additions from being dropped as unused.
    svuint64_t sum = c0;
    sum = svadd_u64_x(all, sum, c1);
    sum = svadd_u64_x(all, sum, c2);
    sum = svadd_u64_x(all, sum, c3);
    sum = svadd_u64_x(all, sum, c4);
    sum = svadd_u64_x(all, sum, c5);
    sum = svadd_u64_x(all, sum, c6);
    sum = svadd_u64_x(all, sum, c7);
    sum = svadd_u64_x(all, sum, c8);
    sum = svadd_u64_x(all, sum, c9);
    sum = svadd_u64_x(all, sum, c10);
    sum = svadd_u64_x(all, sum, c11);
    // With 4 lanes and 10 rounds, each lane of sum is 120 and the result 480, modulo 2^64.
    return svaddv_u64(all, sum);
}
