#include "cpu_features.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#if defined(__x86_64__) || defined(__i386__)

int cpu_family_of(std::uint32_t leaf1_eax) {
    auto const base = static_cast<int>((leaf1_eax >> 8) & 0xf);
    auto const extended = static_cast<int>((leaf1_eax >> 20) & 0xff);
    return base == 0xf ? base + extended : base;
}

int cpu_model_of(std::uint32_t leaf1_eax) {
    auto const base_family = (leaf1_eax >> 8) & 0xf;
    auto const model = static_cast<int>((leaf1_eax >> 4) & 0xf);
    auto const extended = static_cast<int>((leaf1_eax >> 16) & 0xf);
    return base_family == 0x6 || base_family == 0xf ? extended << 4 | model : model;
}

namespace {

// Twelve characters of a vendor's name in the order CPUID returns them.
bool names(std::uint32_t ebx, std::uint32_t edx, std::uint32_t ecx, char const (&name)[13]) {
    auto const word = [&](int at) {
        std::uint32_t w = 0;
        for (int b = 3; b >= 0; --b) w = w << 8 | static_cast<unsigned char>(name[at + b]);
        return w;
    };
    return ebx == word(0) && edx == word(4) && ecx == word(8);
}

}  // namespace

cpu_vendor cpu_vendor_of(std::uint32_t ebx, std::uint32_t edx, std::uint32_t ecx) {
    if (names(ebx, edx, ecx, "GenuineIntel")) return cpu_vendor::intel;
    if (names(ebx, edx, ecx, "AuthenticAMD")) return cpu_vendor::amd;
    return cpu_vendor::other;
}

cpu_identity cpu_identify() {
    unsigned max_leaf = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // A CPU without CPUID, or without leaf 1, names no core.
    if (__get_cpuid(0, &max_leaf, &ebx, &ecx, &edx) == 0 || max_leaf < 1) return {cpu_vendor::other, 0, 0};
    cpu_vendor const vendor = cpu_vendor_of(ebx, edx, ecx);
    unsigned eax = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    return {vendor, cpu_family_of(eax), cpu_model_of(eax)};
}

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

#else

cpu_identity cpu_identify() {
    return {cpu_vendor::other, 0, 0};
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
    return vector_length < 0 ? 0 : (vector_length & PR_SVE_VL_LEN_MASK);
}

#endif
