#pragma once

#include <cstdint>
#include <optional>

// What the operating system reports of the resources a thread team takes:
// new threads, by each limit the kernel sets on them; memory mappings;
// address space for their stacks; and the stack of the thread that forms
// the team.

// No limit set.
inline constexpr std::uint64_t UNLIMITED = UINT64_MAX;

// The longest cgroup path a refusal names, beyond which it is cut.
inline constexpr int LONGEST_CGROUP_NAMED = 191;

struct team_resources {
    std::uint64_t threads_max_left;  // kernel.threads-max, less the threads running now
    std::uint64_t pid_max_left;      // the ids below kernel.pid_max handed out, less the threads running now
    std::uint64_t
        cgroup_pids_left;  // the tightest pids.max of this process's cgroups, less their pids.current
    char cgroup[LONGEST_CGROUP_NAMED + 1];  // the cgroup whose pids.max that is
    std::uint64_t nproc_left;               // RLIMIT_NPROC, less the real user's tasks
    std::uint64_t mappings_left;            // memory mappings left (Linux's vm.max_map_count)
    std::uint64_t address_space_left;       // bytes of address space the process has free
    std::uint64_t data_left;                // bytes RLIMIT_DATA leaves of private writable memory
    std::uint64_t thread_stack_bytes;       // what the next new thread reserves for its stack
    std::uint64_t thread_stack_growth;      // and what each one after it reserves more than the one before
    std::uint64_t forking_stack_left;       // bytes left on the calling thread's stack below fork_position
    std::uint64_t fork_stack_per_member;    // what the runtime's team start takes of it a member (0: none)
    bool stacks_tried;                      // whether the threads' stacks were tried in the address space,
    std::uint64_t stacks_reserved;          // and how many of them could be reserved (UNLIMITED: all tried)
};

// Resources without any limit: what every limit the system does not set leaves.
inline constexpr team_resources UNLIMITED_RESOURCES{UNLIMITED, UNLIMITED, UNLIMITED, "",       UNLIMITED,
                                                    UNLIMITED, UNLIMITED, UNLIMITED, 0,        0,
                                                    UNLIMITED, 0,         false,     UNLIMITED};

// The resources as the system reports them now, read on the calling thread,
// for threads whose runtime asks for stack_bytes of stack for its first new
// thread and stack_growth more for each after (nullopt: the system's
// default for a new thread), formed from fork_position on the calling
// thread's stack.
team_resources current_team_resources(std::optional<std::uint64_t> stack_bytes, std::uint64_t stack_growth,
                                      std::uintptr_t fork_position);

// Where the address space's free bytes cannot tell whether wanted more
// thread stacks of r's size fit (a 32-bit process's, whose gaps the kernel's
// allocator may not all use), tries them, no more than most (what the other
// limits allow), and records what fit in r (stacks_that_reserve); elsewhere
// leaves r as it is.
void try_thread_stacks(team_resources* r, std::uint64_t wanted, std::uint64_t most);

// What a new thread reserves of the address space for its stack, given what
// the runtime asks for (nullopt: nothing, so the system's default).
// POSIX: what is asked, rounded up to whole pages, or the default for new
// threads (RLIMIT_STACK, or the C library's own where that is unlimited).
std::uint64_t posix_thread_reserve(std::optional<std::uint64_t> asked, std::uint64_t system_default,
                                   std::uint64_t page);
// Windows: a stack size given to a new thread is what it commits; it
// reserves the larger of the program's stack reserve and that size rounded up
// to 1 MiB.
std::uint64_t windows_thread_reserve(std::optional<std::uint64_t> asked, std::uint64_t image_reserve);
