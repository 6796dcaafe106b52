#pragma once

// What this CPU can run, as it and the operating system report it: the one
// place the kernel's variant table and the harness's probe ask, so that both
// judge the CPU alike. No instruction the CPU might lack is run to find out.

#if defined(__x86_64__) || defined(__i386__)
// Each also checks that the operating system saves the registers of that
// width (xgetbv), not only that the CPU has the instructions.
bool cpu_has_avx512();  // AVX-512F
bool cpu_has_avx2();
bool cpu_has_sse2();
#endif

#if defined(__aarch64__) && defined(__linux__)
bool cpu_has_neon();  // Advanced SIMD
bool cpu_has_sve();
// The SVE vector length in bytes, 0 without SVE.
int sve_vector_bytes();
#endif
