/*
 * Answers which vector instructions are usable, through the compiler's CPU detection on x86 and
 * the kernel on 64-bit ARM Linux; other targets get no functions here.
 */
#include "cpu_features.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

#if defined(__x86_64__) || defined(__i386__)

// __builtin_cpu_supports reads CPUID and xgetbv once __builtin_cpu_init has run.
bool cpu_has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_sse2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

#endif

#if defined(__aarch64__) && defined(__linux__)

// The kernel's hardware capabilities.
bool cpu_has_neon() {
    return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
}

bool cpu_has_sve() {
    return (getauxval(AT_HWCAP) & HWCAP_SVE) != 0;
}

int sve_vector_bytes() {
    if (!cpu_has_sve()) return 0;
    int const vector_length = prctl(PR_SVE_GET_VL);
    // The length sits in the low bits, with flags above it that the mask removes; a failed prctl
    // is negative and gives 0.
    return vector_length < 0 ? 0 : (vector_length & PR_SVE_VL_LEN_MASK);
}

#endif
