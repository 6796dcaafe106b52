// GCC's runtime reads its stack settings when it starts, as unsigned longs.

#include <cstdlib>
#include <limits>

#include "stack_setting.hpp"

stack_request runtime_stack_request() {
    return gnu_stack_request(
        [](char const* name) -> char const* { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
        std::numeric_limits<unsigned long>::max());
}
