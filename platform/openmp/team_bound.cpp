#include "team_bound.hpp"

#include <cinttypes>
#include <cstdio>

#include "vcomp.hpp"

namespace {

std::uint64_t smallest(std::uint64_t a, std::uint64_t b) {
    return a < b ? a : b;
}

std::uint64_t new_threads_by_stack(team_resources const& r) {
    return r.forking_stack_left / FORK_STACK_PER_MEMBER;
}

std::uint64_t new_threads_by_address_space(team_resources const& r) {
    return r.address_space_left / (r.thread_stack_bytes + THREAD_STACK_GUARD);
}

}  // namespace

std::uint64_t largest_team(team_resources const& r) {
    std::uint64_t threads = r.threads_left;
    threads = smallest(threads, r.mappings_left / MAPPINGS_PER_THREAD);
    threads = smallest(threads, new_threads_by_address_space(r));
    // The runtime's start blocks cover every member, the forking thread too.
    std::uint64_t const by_stack = new_threads_by_stack(r);
    threads = smallest(threads, by_stack == 0 ? 0 : by_stack - 1);
    return threads + 1;
}

std::uint64_t team_cannot_form(std::uint64_t size, team_resources const& r, char* message,
                               std::uint64_t capacity) {
    std::uint64_t const largest = largest_team(r);
    if (size <= largest) return 0;
    std::uint64_t const wanted = size - 1;
    char why[160];
    if (wanted > r.threads_left) {
        std::snprintf(why, sizeof why, "the system lets this process create %" PRIu64 " more threads",
                      r.threads_left);
    } else if (wanted > r.mappings_left / MAPPINGS_PER_THREAD) {
        std::snprintf(why, sizeof why,
                      "the system's memory mappings (vm.max_map_count) leave room for %" PRIu64
                      " more thread stacks",
                      r.mappings_left / MAPPINGS_PER_THREAD);
    } else if (wanted > new_threads_by_address_space(r)) {
        std::snprintf(why, sizeof why,
                      "%" PRIu64 " thread stacks of %" PRIu64 " KiB need more than the %" PRIu64
                      " MiB of address space left",
                      wanted, r.thread_stack_bytes / 1024, r.address_space_left / (std::uint64_t{1} << 20));
    } else {
        std::snprintf(why, sizeof why,
                      "the runtime's team start needs more than the %" PRIu64
                      " KiB of stack left to the thread that forms it",
                      r.forking_stack_left / 1024);
    }
    std::snprintf(message, capacity,
                  "a team of %" PRIu64 " threads cannot be formed: %s; the largest that can is %" PRIu64
                  " (OMP_NUM_THREADS)",
                  size, why, largest);
    return largest;
}

bool team_can_form(char const* program) {
    char message[320];
    team_resources const r = current_team_resources();
    if (team_cannot_form(vcomp::default_team_size(), r, message, sizeof message) == 0) return true;
    std::fprintf(stderr, "%s: %s\n", program, message);
    return false;
}
