// GCC's runtime reads its stack settings when it starts, as unsigned longs,
// and the C library refuses a stack below its least: glibc's
// PTHREAD_STACK_MIN, 128 KiB on 64-bit ARM and 16 KiB on x86. mingw-w64's
// threads refuse none; a stack size given there is what a thread commits,
// and what it reserves is windows_thread_reserve's rule.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "stack_setting.hpp"

namespace {

#if defined(_WIN32)
constexpr std::uint64_t SYSTEMS_LEAST = 0;
#elif defined(__aarch64__)
constexpr std::uint64_t SYSTEMS_LEAST = std::uint64_t{128} << 10;
#else
constexpr std::uint64_t SYSTEMS_LEAST = X86_PTHREAD_STACK_MIN;
#endif

}  // namespace

// GCC's team start keeps a block a member on the forking thread's stack:
// the largest team that forms under a stack limit grows by one member for
// each 128 bytes more of it on 64-bit targets and each 80 on i386 (measured
// from 128 KiB to 1 MiB without address-space randomisation).
std::uint64_t runtime_fork_stack_per_member() {
    return sizeof(void*) == 8 ? 128 : 80;
}

namespace {

// What GCC's team start takes of the forking thread's stack beside its
// blocks, below the frame of the bound's caller, which forks the team.
struct fork_calls {
    std::uint64_t down_to_blocks;   // the calls down to the team start, less one member's block
    std::uint64_t thread_creation;  // pthread_create's calls below the blocks, bound at start
    std::uint64_t first_resolved;   // where below the blocks a call is first resolved lazily
};

// Measured on Debian 12 (GCC 12, glibc 2.36) by the largest team that forms
// under a stack limit, at each of the eight placements of the stack that
// 16-byte steps of the environment give, with LD_BIND_NOW and without, and
// the frames' split by a debugger. Not measured on 64-bit ARM, whose
// emulator runs the program on a stack of its own, nor on Windows, whose
// calls are bound when the program loads.
#if defined(_WIN32)
constexpr fork_calls FORK_CALLS = sizeof(void*) == 8 ? fork_calls{2304, 0, 0} : fork_calls{1024, 0, 0};
#elif defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's interceptor of pthread_create, deeper than the
// call itself, resolves its own first calls from within.
constexpr fork_calls FORK_CALLS = sizeof(void*) == 8 ? fork_calls{336, 5288, 2152} : fork_calls{348, 3364, 0};
#else
constexpr fork_calls FORK_CALLS = sizeof(void*) == 8 ? fork_calls{216, 720, 0} : fork_calls{256, 672, 0};
#endif

}  // namespace

std::uint64_t runtime_fork_stack_calls(std::uint64_t lazy_binding_bytes) {
    return FORK_CALLS.down_to_blocks +
           std::max(FORK_CALLS.thread_creation, FORK_CALLS.first_resolved + lazy_binding_bytes);
}

stack_request runtime_stack_request() {
    return gnu_stack_request(
        [](char const* name) -> char const* { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
        std::numeric_limits<unsigned long>::max(), SYSTEMS_LEAST);
}
