#pragma once

#include <cstdint>

// What the dynamic linker takes of a thread's stack when a library first
// calls a function of another: glibc on x86-64 resolves such a call when it
// is first made, and saves the CPU's vector registers on the caller's stack
// while it does (XSAVE). That area follows the CPU: 896 bytes with AVX,
// 2496 with AVX-512.

// The CPU's XSAVE layout as CPUID reports it.
struct xsave_layout {
    bool usable;                       // XSAVE, and the operating system has enabled it (OSXSAVE)
    bool compacted;                    // XSAVEC
    std::uint32_t standard_bytes;      // leaf 0xD, 0, EBX: the standard form for the enabled state
    std::uint32_t component_bytes[8];  // leaf 0xD, i, EAX: the size of state component i
    bool component_aligned[8];         // leaf 0xD, i, ECX bit 1: starts on 64 bytes when compacted
};

// What glibc's lazy resolver sets aside on the stack for the vector
// registers, as its start-up works it out: the compacted form of the SSE,
// AVX, MPX-bound and AVX-512 state where XSAVEC is there, the standard form
// where only XSAVE is, and FXSAVE's 512 bytes without either; 64 bytes of
// other registers with it, rounded up to 64.
std::uint64_t resolver_save_bytes(xsave_layout const& cpu);

// What a library's first call to another takes of the stack while it is
// resolved, beyond what the call itself takes: 0 where every call is bound
// before main (LD_BIND_NOW) or this platform binds none lazily.
std::uint64_t lazy_binding_stack_bytes();
