// LLVM's runtime reads its stack settings when it starts, and takes its
// default from the stack limit.

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "stack_setting.hpp"

// LLVM's team start takes nothing a member of the forking thread's stack:
// 20000 members form under a stack limit of 64 KiB.
std::uint64_t runtime_fork_stack_per_member() {
    return 0;
}

std::uint64_t runtime_fork_stack_calls(std::uint64_t) {
    return 0;
}

stack_request runtime_stack_request() {
    rlimit l{};
    std::optional<std::uint64_t> limit;
    if (getrlimit(RLIMIT_STACK, &l) == 0 && l.rlim_cur != RLIM_INFINITY) limit = l.rlim_cur;
    return llvm_stack_request(
        [](char const* name) -> char const* { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
        limit);
}
