// GCC's runtime reads its stack settings when it starts, as unsigned longs,
// and the C library refuses a stack below its least: glibc's
// PTHREAD_STACK_MIN, 128 KiB on 64-bit ARM and 16 KiB on x86, as
// mingw-w64's threads take too.

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "stack_setting.hpp"

namespace {

#if defined(__aarch64__)
constexpr std::uint64_t SYSTEMS_LEAST = std::uint64_t{128} << 10;
#else
constexpr std::uint64_t SYSTEMS_LEAST = LEAST_THREAD_STACK;
#endif

}  // namespace

stack_request runtime_stack_request() {
    return gnu_stack_request(
        [](char const* name) -> char const* { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
        std::numeric_limits<unsigned long>::max(), SYSTEMS_LEAST);
}
