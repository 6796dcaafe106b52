#pragma once

// What this CPU can run, as it and the operating system report it: the one
// place the kernel's variant table and the harness's probe ask, so that both
// judge the CPU alike. No instruction the CPU might lack is run to find out.

#include <cstdint>

enum class cpu_vendor { other, intel, amd };

// Which core this is, as CPUID names it: the vendor, and the family and model
// as the vendors' manuals number them (Zen 4: AMD, 25, 17 and more).
struct cpu_identity {
    cpu_vendor vendor;
    int family;
    int model;
};

// This CPU's identity; {other, 0, 0} where CPUID is not to be had (every
// target but x86).
cpu_identity cpu_identify();

#if defined(__x86_64__) || defined(__i386__)
// The family and the model that CPUID leaf 1's EAX encodes: the extended
// family counts only where the base family is 15, the extended model only
// where the base family is 6 or 15.
int cpu_family_of(std::uint32_t leaf1_eax);
int cpu_model_of(std::uint32_t leaf1_eax);

// The vendor that CPUID leaf 0 names in EBX, EDX and ECX.
cpu_vendor cpu_vendor_of(std::uint32_t ebx, std::uint32_t edx, std::uint32_t ecx);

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
