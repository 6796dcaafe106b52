// GCC's runtime reads its stack settings when it starts, as unsigned longs,
// and the C library refuses a stack below its least: glibc's
// PTHREAD_STACK_MIN, 128 KiB on 64-bit ARM and 16 KiB on x86. mingw-w64's
// threads refuse none; a stack size given there is what a thread commits,
// and what it reserves is windows_thread_reserve's rule.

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
// from 128 KiB to 1 MiB without address-space randomisation). On x86-64 the
// calls down to it take a little more than the check sees: with 1024 bytes
// set aside, the largest team that formed under 512 KiB was 6 or 7 members
// above the one allowed, whatever the environment's size (0 to 3000 bytes);
// 384 leaves one member's worth to spare. On i386 the stack left already
// holds them.
std::uint64_t runtime_fork_stack_per_member() {
    return sizeof(void*) == 8 ? 128 : 80;
}

std::uint64_t runtime_fork_stack_calls() {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's frames and its interceptor of pthread_create take
    // more of it: 384 bytes let the largest team overflow there.
    return sizeof(void*) == 8 ? 1024 : 0;
#else
    return sizeof(void*) == 8 ? 384 : 0;
#endif
}

stack_request runtime_stack_request() {
    return gnu_stack_request(
        [](char const* name) -> char const* { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
        std::numeric_limits<unsigned long>::max(), SYSTEMS_LEAST);
}
