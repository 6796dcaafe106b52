// The resources of a thread team as Windows reports them: no count of
// threads or mappings is limited, but each thread reserves its stack (and,
// under Wine, more beside it) in the address space, and the team's start
// takes room on the stack of the thread that forks it.

#include <windows.h>

#include <algorithm>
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

// The threads made to see what a thread takes: enough that a block the
// system adds now and then (Wine's chunk of TEBs, one to 32 threads) shows
// once, and is not taken for one every thread has.
constexpr std::size_t PROBE_THREADS = 32;

// What a probe thread tells of itself: where its TEB lies, once it runs.
struct probe {
    HANDLE started;
    HANDLE release;
    void* teb;
};

// NtCurrentTeb reads the segment register through a pointer at address 0,
// which GCC 12 takes for an out-of-bounds access.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
void* own_teb() {
    return NtCurrentTeb();
}
#pragma GCC diagnostic pop

DWORD WINAPI probe_thread(void* argument) {
    auto* const p = static_cast<probe*>(argument);
    p->teb = own_teb();
    SetEvent(p->started);
    WaitForSingleObject(p->release, INFINITE);
    return 0;
}

// A block's size and how many of the probe threads' new allocations have it.
struct block_count {
    std::uint64_t bytes;
    std::size_t count;
};

// Whether base is the base of an allocation that was there before the
// probe threads (bases_before, in address order, count of them).
bool was_there(std::uintptr_t base, std::size_t count) {
    return std::binary_search(bases_before, bases_before + count, base);
}

// What a new thread takes of the address space beside its stack of
// stack_bytes, as this system places it, from the allocations that appear
// while up to PROBE_THREADS such threads wait: a size that every one of them
// has is a block of each (Wine gives each thread two of 1 MiB, which
// Windows does not). A chunk that holds the TEBs of several threads is a
// periodic block: its size, the threads one holds (its size over the
// distance between two TEBs in it), and the first new thread whose TEB
// needs a new one (Wine: 2 MiB for each 32). TEBs packed several to a
// granule below the allocation granularity are not counted, nor are other
// blocks that come less often than every thread. False where no thread
// could be made or its stack was not found.
bool blocks_beside_a_thread(std::uint64_t stack_bytes, std::uint64_t wanted, std::uint64_t* beside,
                            std::size_t* count, periodic_block* periodic) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    std::uint64_t const granule = system.dwAllocationGranularity;
    std::uint64_t const stack = (stack_bytes + granule - 1) / granule * granule;
    std::size_t before = 0;
    each_allocation(system, [&](std::uintptr_t base, std::uint64_t) {
        if (before < ALLOCATIONS_AT_MOST) bases_before[before++] = base;
    });
    HANDLE const release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE const started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (release == nullptr || started == nullptr) {
        if (release != nullptr) CloseHandle(release);
        if (started != nullptr) CloseHandle(started);
        return false;
    }
    static probe probes[PROBE_THREADS];
    HANDLE threads[PROBE_THREADS];
    std::size_t made = 0;
    while (made < PROBE_THREADS && made < wanted) {
        probes[made] = {started, release, nullptr};
        threads[made] = CreateThread(nullptr, static_cast<SIZE_T>(stack_bytes), probe_thread, &probes[made],
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (threads[made] == nullptr) break;
        WaitForSingleObject(started, INFINITE);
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
    // The first thread whose TEB lies in a new allocation of a granule or
    // more, and the TEB after it in the same one.
    *periodic = {0, 0, 0};
    for (std::size_t t = 0; t + 1 < made && periodic->bytes == 0; ++t) {
        MEMORY_BASIC_INFORMATION region{};
        MEMORY_BASIC_INFORMATION next{};
        if (VirtualQuery(probes[t].teb, &region, sizeof region) == 0 ||
            VirtualQuery(probes[t + 1].teb, &next, sizeof next) == 0)
            break;
        auto const base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
        if (was_there(base, before) || next.AllocationBase != region.AllocationBase) continue;
        std::uint64_t chunk = 0;
        each_allocation(system, [&](std::uintptr_t of, std::uint64_t bytes) {
            if (of == base) chunk = bytes;
        });
        auto const here = reinterpret_cast<std::uintptr_t>(probes[t].teb);
        auto const there = reinterpret_cast<std::uintptr_t>(probes[t + 1].teb);
        std::uint64_t const apart = here > there ? here - there : there - here;
        if (chunk >= granule && apart != 0 && chunk / apart > 1) *periodic = {chunk, chunk / apart, t};
    }
    SetEvent(release);
    for (std::size_t t = 0; t < made; ++t) {
        WaitForSingleObject(threads[t], INFINITE);
        CloseHandle(threads[t]);
    }
    CloseHandle(release);
    CloseHandle(started);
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
    periodic_block periodic{};
    if (!blocks_beside_a_thread(r->thread_stack_bytes, wanted < most ? wanted : most, beside, &count,
                                &periodic))
        return;
    r->stacks_reserved = stacks_that_reserve(wanted, most, r->thread_stack_bytes, r->thread_stack_growth,
                                             beside, count, periodic);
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
