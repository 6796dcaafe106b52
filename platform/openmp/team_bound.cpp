#include "team_bound.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "stack_setting.hpp"
#include "vcomp.hpp"

namespace {

// What limits a team: each limit's room for new threads, in the order the
// line names them when two allow the same.
enum limit { THREADS_MAX, PID_MAX, CGROUP_PIDS, NPROC, MAPPINGS, ADDRESS_SPACE, FORKING_STACK, LIMITS };

void new_threads_by_limit(team_resources const& r, std::uint64_t (&room)[LIMITS]) {
    room[THREADS_MAX] = r.threads_max_left;
    room[PID_MAX] = r.pid_max_left;
    room[CGROUP_PIDS] = r.cgroup_pids_left;
    room[NPROC] = r.nproc_left;
    room[MAPPINGS] = r.mappings_left / MAPPINGS_PER_THREAD;
    room[ADDRESS_SPACE] = stacks_that_fit(r.address_space_left, r.thread_stack_bytes, r.thread_stack_growth);
    // The runtime's start blocks cover every member, the forking thread too.
    std::uint64_t const by_stack =
        r.fork_stack_per_member == 0 ? UNLIMITED : r.forking_stack_left / r.fork_stack_per_member;
    room[FORKING_STACK] = by_stack == UNLIMITED ? UNLIMITED : (by_stack == 0 ? 0 : by_stack - 1);
}

// The limit that leaves room for the fewest new threads.
int binding_limit(std::uint64_t const (&room)[LIMITS]) {
    return static_cast<int>(std::min_element(std::begin(room), std::end(room)) - std::begin(room));
}

// Whether m stacks fit: m x (first + guard) + growth x m(m - 1)/2 at most space.
bool fit(std::uint64_t m, std::uint64_t space, std::uint64_t each, std::uint64_t growth) {
    if (m == 0) return true;
    if (each > space / m) return false;
    std::uint64_t const rest = space - m * each;
    if (growth == 0) return true;
    // m(m - 1)/2, halving the even factor first.
    std::uint64_t const a = m % 2 == 0 ? m / 2 : m;
    std::uint64_t const b = m % 2 == 0 ? m - 1 : (m - 1) / 2;
    if (b != 0 && a > rest / growth / b) return false;
    return a * b <= rest / growth;
}

}  // namespace

std::uint64_t stacks_that_fit(std::uint64_t space, std::uint64_t first, std::uint64_t growth) {
    if (space == UNLIMITED) return UNLIMITED;
    std::uint64_t const each =
        first > UINT64_MAX - THREAD_STACK_GUARD ? UINT64_MAX : first + THREAD_STACK_GUARD;
    std::uint64_t low = 0;
    std::uint64_t high = space / each;  // what fits without any growth
    while (low < high) {
        std::uint64_t const mid = low + (high - low + 1) / 2;
        if (fit(mid, space, each, growth)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

std::uint64_t largest_team(team_resources const& r) {
    std::uint64_t room[LIMITS];
    new_threads_by_limit(r, room);
    return room[binding_limit(room)] + 1;
}

bool refuse_team(std::uint64_t size, team_resources const& r, char* message, std::uint64_t capacity) {
    std::uint64_t room[LIMITS];
    new_threads_by_limit(r, room);
    int const binding = binding_limit(room);
    std::uint64_t const largest = room[binding] + 1;
    if (size <= largest) return false;
    std::uint64_t const wanted = size - 1;
    char why[320];
    switch (binding) {
        case THREADS_MAX:
            std::snprintf(why, sizeof why,
                          "the system's limit on threads (kernel.threads-max) leaves room for %" PRIu64
                          " more threads",
                          room[THREADS_MAX]);
            break;
        case PID_MAX:
            std::snprintf(why, sizeof why,
                          "the process ids left below kernel.pid_max leave room for %" PRIu64 " more threads",
                          room[PID_MAX]);
            break;
        case CGROUP_PIDS:
            std::snprintf(why, sizeof why,
                          "the pids.max of cgroup %s leaves room for %" PRIu64 " more threads", r.cgroup,
                          room[CGROUP_PIDS]);
            break;
        case NPROC:
            std::snprintf(why, sizeof why,
                          "this user's limit on processes (RLIMIT_NPROC, ulimit -u) leaves room for %" PRIu64
                          " more threads",
                          room[NPROC]);
            break;
        case MAPPINGS:
            std::snprintf(why, sizeof why,
                          "the system's memory mappings (vm.max_map_count) leave room for %" PRIu64
                          " more thread stacks",
                          room[MAPPINGS]);
            break;
        case ADDRESS_SPACE:
            std::snprintf(why, sizeof why,
                          "%" PRIu64 " thread stacks of %" PRIu64 " KiB need more than the %" PRIu64
                          " MiB of address space left",
                          wanted, r.thread_stack_bytes / 1024,
                          r.address_space_left / (std::uint64_t{1} << 20));
            break;
        default:
            std::snprintf(why, sizeof why,
                          "the runtime's team start needs more than the %" PRIu64
                          " KiB of stack left to the thread that forms it",
                          r.forking_stack_left / 1024);
            break;
    }
    std::snprintf(message, capacity,
                  "a team of %" PRIu64 " threads cannot be formed: %s; the largest that can is %" PRIu64
                  " (OMP_NUM_THREADS)",
                  size, why, largest);
    return true;
}

bool team_can_form(char const* program) {
    char message[480];
    // A team that the runtime may shrink to what it can form (OMP_DYNAMIC)
    // is never refused: which size it forms is the runtime's.
    if (vcomp::team_may_shrink()) return true;
    stack_request const stack = runtime_stack_request();
    team_resources r = current_team_resources(stack.bytes, stack.growth);
    r.fork_stack_per_member = runtime_fork_stack_per_member();
    if (!refuse_team(vcomp::default_team_size(), r, message, sizeof message)) return true;
    std::fprintf(stderr, "%s: %s\n", program, message);
    return false;
}
