#pragma once

#include <cstdint>

// What the operating system reports of the resources a thread team takes:
// new threads, memory mappings, address space for their stacks, and the stack
// of the thread that forms the team. UINT64_MAX where it sets no limit.
struct team_resources {
    std::uint64_t threads_left;        // threads the system lets this process create
    std::uint64_t mappings_left;       // memory mappings left (Linux's vm.max_map_count)
    std::uint64_t address_space_left;  // bytes of address space the process has free
    std::uint64_t thread_stack_bytes;  // what each new thread reserves for its stack
    std::uint64_t forking_stack_left;  // bytes left on the calling thread's stack
};

// The resources as the system reports them now, read on the calling thread.
team_resources current_team_resources();
