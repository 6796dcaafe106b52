#include "lazy_binding.hpp"

#include <cstdlib>

#if defined(__x86_64__) && defined(__GLIBC__)
#include <cpuid.h>
#endif

namespace {

constexpr std::uint64_t round_up_64(std::uint64_t n) {
    return (n + 63) / 64 * 64;
}

// The general registers the resolver keeps beside the vector state.
constexpr std::uint64_t REGISTER_SAVE_BYTES = 64;
constexpr std::uint64_t FXSAVE_BYTES = 512;
// The compacted form's fixed start: the legacy area and the XSAVE header;
// the AVX state comes next.
constexpr std::uint32_t COMPACTED_AVX_OFFSET = 576;

// The resolver's own frames and the dynamic linker's lookup below them,
// besides the vector state, from the call it resolves: measured on Debian
// 12's glibc 2.36 as the team start's were (runtime_stack_gnu.cpp). i386's
// saves no vector state.
constexpr std::uint64_t RESOLVER_FRAMES = sizeof(void*) == 8 ? 1008 : 800;

#if defined(__x86_64__) && defined(__GLIBC__)
xsave_layout this_cpu() {
    xsave_layout cpu{};
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return cpu;
    if (__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx) == 0 || ebx == 0) return cpu;
    cpu.usable = true;
    cpu.standard_bytes = ebx;
    __cpuid_count(0xD, 1, eax, ebx, ecx, edx);
    cpu.compacted = (eax & bit_XSAVEC) != 0;
    for (unsigned i = 2; i < 8; ++i) {
        __cpuid_count(0xD, i, eax, ebx, ecx, edx);
        cpu.component_bytes[i] = eax;
        cpu.component_aligned[i] = (ecx & 2U) != 0;
    }
    return cpu;
}
#endif

}  // namespace

std::uint64_t resolver_save_bytes(xsave_layout const& cpu) {
    if (!cpu.usable) return round_up_64(FXSAVE_BYTES + REGISTER_SAVE_BYTES);
    std::uint64_t size = cpu.standard_bytes;
    if (cpu.compacted) {
        // The components the resolver saves, each after the last, some on 64
        // bytes: AVX (2), MPX's bounds (3; its status registers, 4, are not
        // saved) and AVX-512's (5, 6, 7).
        size = COMPACTED_AVX_OFFSET;
        for (int i = 2; i < 8; ++i) {
            if (i == 4) continue;
            if (i > 2 && cpu.component_aligned[i]) size = round_up_64(size);
            size += cpu.component_bytes[i];
        }
    }
    return round_up_64(size + REGISTER_SAVE_BYTES);
}

std::uint64_t lazy_binding_stack_bytes() {
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__i386__))
    // glibc binds every call at start when LD_BIND_NOW is set and not empty.
    char const* now = std::getenv("LD_BIND_NOW");  // NOLINT(concurrency-mt-unsafe)
    if (now != nullptr && *now != '\0') return 0;
#if defined(__x86_64__)
    return RESOLVER_FRAMES + resolver_save_bytes(this_cpu());
#else
    return RESOLVER_FRAMES;
#endif
#else
    return 0;
#endif
}
