// The resources of a thread team as Windows reports them: no count of
// threads or mappings is limited, but each thread reserves its stack (and,
// under Wine, more beside it) in the address space, and the team's start
// takes room on the stack of the thread that forks it.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stack_reservation.hpp"
#include "team_resources.hpp"

namespace {

// The most allocations a 32-bit address space holds: one to each 64 KiB.
constexpr std::size_t ALLOCATIONS_AT_MOST = std::size_t{1} << 16;

// The bases of the address space's allocations before a thread is made, in
// address order: static, as the stack may be small.
std::uintptr_t bases_before[ALLOCATIONS_AT_MOST];

// Calls each(base, bytes) for every allocation of the address space, in
// address order: its regions, reserved or committed, taken together.
template <class Each>
void each_allocation(SYSTEM_INFO const& system, Each each) {
    auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    auto const end = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    std::uintptr_t base = 0;
    std::uint64_t bytes = 0;
    MEMORY_BASIC_INFORMATION region{};
    while (at < end && VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) != 0) {
        auto const of = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
        if (region.State == MEM_FREE || of != base) {
            if (bytes != 0) each(base, bytes);
            base = region.State == MEM_FREE ? 0 : of;
            bytes = 0;
        }
        if (region.State != MEM_FREE) bytes += region.RegionSize;
        std::uintptr_t const next = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    if (bytes != 0) each(base, bytes);
}

DWORD WINAPI wait_for(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// The threads made to see what a thread takes: enough that a block the
// system adds now and then (Wine's chunk of TEBs, one to 32 threads) is not
// taken for one every thread has.
constexpr std::size_t PROBE_THREADS = 8;

// A block's size and how many of the probe threads' new allocations have it.
struct block_count {
    std::uint64_t bytes;
    std::size_t count;
};

// What a new thread takes of the address space beside its stack of
// stack_bytes, as this system places it, from the allocations that appear
// while up to PROBE_THREADS such threads wait: a size that every one of them
// has is a block of each (Wine gives each thread two of 1 MiB, which
// Windows does not). What comes less often is not counted: Wine's TEB
// chunks lie where stacks do not go (reserving them too refused threads
// that form), and blocks below the allocation granularity are TEBs packed
// several to a granule. False where no thread could be made or its stack
// was not found.
bool blocks_beside_a_thread(std::uint64_t stack_bytes, std::uint64_t wanted, std::uint64_t* beside,
                            std::size_t* count) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    std::uint64_t const granule = system.dwAllocationGranularity;
    std::uint64_t const stack = (stack_bytes + granule - 1) / granule * granule;
    std::size_t before = 0;
    each_allocation(system, [&](std::uintptr_t base, std::uint64_t) {
        if (before < ALLOCATIONS_AT_MOST) bases_before[before++] = base;
    });
    HANDLE const event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    HANDLE threads[PROBE_THREADS];
    std::size_t made = 0;
    while (made < PROBE_THREADS && made < wanted) {
        threads[made] = CreateThread(nullptr, static_cast<SIZE_T>(stack_bytes), wait_for, event,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (threads[made] == nullptr) break;
        ++made;
    }
    block_count sizes[BLOCKS_BESIDE_AT_MOST];
    std::size_t kinds = 0;
    std::size_t stacks = 0;
    std::size_t i = 0;
    each_allocation(system, [&](std::uintptr_t base, std::uint64_t bytes) {
        while (i < before && bases_before[i] < base) ++i;
        if ((i < before && bases_before[i] == base) || bytes < granule) return;
        if (bytes == stack && stacks < made) {
            ++stacks;
            return;
        }
        std::size_t k = 0;
        while (k < kinds && sizes[k].bytes != bytes) ++k;
        if (k < kinds) {
            ++sizes[k].count;
        } else if (kinds < BLOCKS_BESIDE_AT_MOST) {
            sizes[kinds++] = {bytes, 1};
        }
    });
    SetEvent(event);
    for (std::size_t t = 0; t < made; ++t) {
        WaitForSingleObject(threads[t], INFINITE);
        CloseHandle(threads[t]);
    }
    CloseHandle(event);
    if (made == 0 || stacks < made) return false;
    *count = 0;
    for (std::size_t k = 0; k < kinds; ++k) {
        for (std::size_t each = sizes[k].count / made; each > 0 && *count < BLOCKS_BESIDE_AT_MOST; --each) {
            beside[(*count)++] = sizes[k].bytes;
        }
    }
    return true;
}

}  // namespace

void try_thread_stacks(team_resources* r, std::uint64_t wanted, std::uint64_t most) {
    // 8 TiB or more: the free bytes tell.
    if (sizeof(void*) == 8 || wanted == 0) return;
    std::uint64_t beside[BLOCKS_BESIDE_AT_MOST];
    std::size_t count = 0;
    if (!blocks_beside_a_thread(r->thread_stack_bytes, wanted < most ? wanted : most, beside, &count)) return;
    r->stacks_reserved =
        stacks_that_reserve(wanted, most, r->thread_stack_bytes, r->thread_stack_growth, beside, count);
    r->stacks_tried = true;
}

team_resources current_team_resources(std::optional<std::uint64_t> stack_bytes, std::uint64_t stack_growth,
                                      std::uintptr_t fork_position) {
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
    MEMORY_BASIC_INFORMATION stack{};
    if (VirtualQuery(reinterpret_cast<void const*>(fork_position), &stack, sizeof stack) != 0) {
        auto const low = reinterpret_cast<std::uintptr_t>(stack.AllocationBase);
        r.forking_stack_left = fork_position > low ? fork_position - low : 0;
    }
    return r;
}
