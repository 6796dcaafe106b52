#include "team_bound.hpp"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "lazy_binding.hpp"
#include "stack_setting.hpp"
#include "vcomp.hpp"

namespace {

// Each limit a team counts against: the new threads it leaves room for, and
// how the refusal says so (room is that figure, wanted the new threads the
// team asks for). In the order the line names them when two allow the same.
struct limit_row {
    std::uint64_t (*room)(team_resources const& r);
    void (*why)(team_resources const& r, std::uint64_t room, std::uint64_t wanted, char* out,
                std::size_t size);
};

std::uint64_t forking_stack_room(team_resources const& r) {
    if (r.fork_stack_per_member == 0) return UNLIMITED;
    // The runtime's start blocks cover every member, the forking thread too.
    std::uint64_t const members = r.forking_stack_left / r.fork_stack_per_member;
    return members == 0 ? 0 : members - 1;
}

limit_row const LIMITS[] = {
    {[](team_resources const& r) { return r.threads_max_left; },
     [](team_resources const&, std::uint64_t room, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(out, size,
                       "the system's limit on threads (kernel.threads-max) leaves room for %" PRIu64
                       " more threads",
                       room);
     }},
    {[](team_resources const& r) { return r.pid_max_left; },
     [](team_resources const&, std::uint64_t room, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(out, size,
                       "the process ids left below kernel.pid_max leave room for %" PRIu64 " more threads",
                       room);
     }},
    {[](team_resources const& r) { return r.cgroup_pids_left; },
     [](team_resources const& r, std::uint64_t room, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(out, size, "the pids.max of cgroup %s leaves room for %" PRIu64 " more threads",
                       r.cgroup, room);
     }},
    {[](team_resources const& r) { return r.nproc_left; },
     [](team_resources const&, std::uint64_t room, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(out, size,
                       "this user's limit on processes (RLIMIT_NPROC, ulimit -u) leaves room for %" PRIu64
                       " more threads",
                       room);
     }},
    {[](team_resources const& r) {
         return r.mappings_left == UNLIMITED ? UNLIMITED : r.mappings_left / MAPPINGS_PER_THREAD;
     },
     [](team_resources const&, std::uint64_t room, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(out, size,
                       "the system's memory mappings (vm.max_map_count) leave room for %" PRIu64
                       " more thread stacks",
                       room);
     }},
    // Thread stacks are private writable memory, which RLIMIT_DATA counts;
    // their guard pages are not.
    {[](team_resources const& r) {
         return stacks_that_fit(r.data_left, r.thread_stack_bytes, r.thread_stack_growth, 0);
     },
     [](team_resources const& r, std::uint64_t room, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(
             out, size,
             "the process's limit on data (RLIMIT_DATA, ulimit -d), which thread stacks count against, "
             "leaves room for %" PRIu64 " more of %" PRIu64 " KiB",
             room, r.thread_stack_bytes / 1024);
     }},
    // Where the stacks were tried, what could be reserved; elsewhere what the
    // free bytes hold.
    {[](team_resources const& r) {
         return r.stacks_tried
                    ? r.stacks_reserved
                    : stacks_that_fit(r.address_space_left, r.thread_stack_bytes, r.thread_stack_growth);
     },
     [](team_resources const& r, std::uint64_t room, std::uint64_t wanted, char* out, std::size_t size) {
         if (r.stacks_tried) {
             std::snprintf(out, size,
                           "%" PRIu64 " thread stacks of %" PRIu64
                           " KiB do not fit in the address space left: %" PRIu64 " could be reserved",
                           wanted, r.thread_stack_bytes / 1024, room);
             return;
         }
         std::snprintf(out, size,
                       "%" PRIu64 " thread stacks of %" PRIu64 " KiB need more than the %" PRIu64
                       " MiB of address space left",
                       wanted, r.thread_stack_bytes / 1024, r.address_space_left / (std::uint64_t{1} << 20));
     }},
    {forking_stack_room,
     [](team_resources const& r, std::uint64_t, std::uint64_t, char* out, std::size_t size) {
         std::snprintf(out, size,
                       "the runtime's team start needs more than the %" PRIu64
                       " KiB of stack left to the thread that forms it",
                       r.forking_stack_left / 1024);
     }},
};

// The row of the limit that leaves room for the fewest new threads, and that room.
limit_row const& binding_limit(team_resources const& r, std::uint64_t* room) {
    limit_row const* binding = &LIMITS[0];
    *room = UNLIMITED;
    for (limit_row const& row : LIMITS) {
        std::uint64_t const here = row.room(r);
        if (here < *room || &row == &LIMITS[0]) {
            *room = here;
            binding = &row;
        }
    }
    return *binding;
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

std::uint64_t stacks_that_fit(std::uint64_t space, std::uint64_t first, std::uint64_t growth,
                              std::uint64_t guard) {
    if (space == UNLIMITED) return UNLIMITED;
    std::uint64_t const each = first > UINT64_MAX - guard ? UINT64_MAX : first + guard;
    if (each == 0) return UNLIMITED;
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

std::uint64_t stacks_that_fit(std::uint64_t space, std::uint64_t first, std::uint64_t growth) {
    return stacks_that_fit(space, first, growth, THREAD_STACK_GUARD);
}

std::uint64_t largest_team(team_resources const& r) {
    std::uint64_t room = 0;
    static_cast<void>(binding_limit(r, &room));
    return room == UNLIMITED ? UNLIMITED : room + 1;
}

bool refuse_team(std::uint64_t size, team_resources const& r, char* message, std::uint64_t capacity) {
    std::uint64_t room = 0;
    limit_row const& binding = binding_limit(r, &room);
    if (room == UNLIMITED || size <= room + 1) return false;
    char why[320];
    binding.why(r, room, size - 1, why, sizeof why);
    std::snprintf(message, capacity,
                  "a team of %" PRIu64 " threads cannot be formed: %s; the largest that can is %" PRIu64
                  " (OMP_NUM_THREADS)",
                  size, why, room + 1);
    return true;
}

bool team_can_form(char const* program) {
    char message[480];
    // A team that the runtime may shrink to what it can form (OMP_DYNAMIC)
    // is never refused: which size it forms is the runtime's.
    if (vcomp::team_may_shrink()) return true;
    stack_request const stack = runtime_stack_request();
    // The team is forked from the caller's frame, after this one returns.
    auto const fork_position = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    team_resources r = current_team_resources(stack.bytes, stack.growth, fork_position);
    r.fork_stack_per_member = runtime_fork_stack_per_member();
    std::uint64_t const calls = runtime_fork_stack_calls(lazy_binding_stack_bytes());
    r.forking_stack_left = r.forking_stack_left > calls ? r.forking_stack_left - calls : 0;
    std::uint64_t const size = vcomp::default_team_size();
    // The stacks tried are no more than the team and every other limit allow.
    team_resources others = r;
    others.address_space_left = UNLIMITED;
    std::uint64_t const others_room = largest_team(others) - 1;
    try_thread_stacks(&r, size == 0 ? 0 : size - 1, others_room);
    if (!refuse_team(size, r, message, sizeof message)) return true;
    std::fprintf(stderr, "%s: %s\n", program, message);
    return false;
}
