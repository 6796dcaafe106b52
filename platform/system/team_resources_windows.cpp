// The resources of a thread team as Windows reports them: no count of
// threads or mappings is limited, but each thread reserves its stack in the
// address space, and the team's start takes room on the stack of the thread
// that forks it.

#include <windows.h>

#include <cstdint>
#include <optional>

#include "team_resources.hpp"

// Windows: the free bytes are what the bound takes (VirtualAlloc's
// reservations are not tried).
void try_thread_stacks(team_resources*, std::uint64_t) {}

team_resources current_team_resources(std::optional<std::uint64_t> stack_bytes, std::uint64_t stack_growth) {
    team_resources r = UNLIMITED_RESOURCES;
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (GlobalMemoryStatusEx(&memory)) r.address_space_left = memory.ullAvailVirtual;

    // New threads reserve at least the stack the program's header names.
    auto const* image = reinterpret_cast<unsigned char const*>(GetModuleHandleW(nullptr));
    auto const* dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(image);
    auto const* nt = reinterpret_cast<IMAGE_NT_HEADERS const*>(image + dos->e_lfanew);
    r.thread_stack_bytes = windows_thread_reserve(stack_bytes, nt->OptionalHeader.SizeOfStackReserve);
    r.thread_stack_growth = stack_growth;

    // The calling thread's stack is one reservation: its base is the lowest
    // address the stack can grow to. VirtualQuery has it on every Windows;
    // GetCurrentThreadStackLimits would keep the program off Windows 7.
    char here = 0;
    MEMORY_BASIC_INFORMATION stack{};
    auto const position = reinterpret_cast<std::uintptr_t>(&here);
    if (VirtualQuery(&here, &stack, sizeof stack) != 0) {
        auto const low = reinterpret_cast<std::uintptr_t>(stack.AllocationBase);
        r.forking_stack_left = position > low ? position - low : 0;
    }
    return r;
}
