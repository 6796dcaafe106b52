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

// What a new thread takes beside its stack (blocks_beside_a_thread).
struct thread_blocks {
    bool kept;  // whether the system kept the last probe thread's stack after it ended
    std::uint64_t joined;
    std::uint64_t beside[BLOCKS_BESIDE_AT_MOST];
    std::size_t count;
    periodic_block periodic;
};

// Calls each(region) for the regions from `from` up to `to`, in address
// order, while it returns true.
template <class Each>
void each_region(std::uintptr_t from, std::uintptr_t to, Each each) {
    MEMORY_BASIC_INFORMATION region{};
    for (std::uintptr_t at = from;
         at < to && VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) != 0;) {
        if (!each(region)) return;
        std::uintptr_t const next = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (next <= at) return;
        at = next;
    }
}

// Calls each(base, bytes) for every allocation of the address space, in
// address order: its regions, reserved or committed, taken together.
template <class Each>
void each_allocation(SYSTEM_INFO const& system, Each each) {
    std::uintptr_t base = 0;
    std::uint64_t bytes = 0;
    each_region(reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress),
                reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress),
                [&](MEMORY_BASIC_INFORMATION const& region) {
                    auto const of = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
                    if (region.State == MEM_FREE || of != base) {
                        if (bytes != 0) each(base, bytes);
                        base = region.State == MEM_FREE ? 0 : of;
                        bytes = 0;
                    }
                    if (region.State != MEM_FREE) bytes += region.RegionSize;
                    return true;
                });
    if (bytes != 0) each(base, bytes);
}

// The threads made to see what a thread takes, each with the team's own
// stack, so that they lie where the team's first threads will: as many as
// take what only the first threads do (under Wine an arena of the host's
// malloc for each thread up to twice the host's CPUs in all), which stays
// for the team, and at least enough that a block that comes less often than
// every thread is not taken for one every thread has.
constexpr std::size_t PROBE_THREADS_AT_LEAST = 8;
constexpr std::size_t PROBE_THREADS_AT_MOST = 512;

std::size_t probe_threads(SYSTEM_INFO const& system) {
    std::size_t const arenas = std::size_t{2} * system.dwNumberOfProcessors;
    return std::clamp(arenas, PROBE_THREADS_AT_LEAST, PROBE_THREADS_AT_MOST);
}

// What a probe thread tells of itself once it runs: where its TEB and its
// stack lie.
struct probe {
    HANDLE started;
    HANDLE release;
    void* teb;
    void* stack;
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
    p->stack = __builtin_frame_address(0);
    // A semaphore of its own, as each of the runtime's threads makes for its
    // waits: under Wine that gives the thread an arena of the host's malloc
    // (1 MiB, for each thread up to twice the host's CPUs), which stays.
    HANDLE const own = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    if (own != nullptr) CloseHandle(own);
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

// The allocation that holds address, as its base and size; {0, 0} where
// none does.
struct allocation {
    std::uintptr_t base;
    std::uint64_t bytes;
};
allocation allocation_of(void const* address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) == 0 || region.State == MEM_FREE) return {0, 0};
    auto const base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    // Its regions from its base on, as long as they are its own.
    std::uint64_t bytes = 0;
    each_region(base, UINTPTR_MAX, [&](MEMORY_BASIC_INFORMATION const& r) {
        if (r.State == MEM_FREE || reinterpret_cast<std::uintptr_t>(r.AllocationBase) != base) return false;
        bytes += r.RegionSize;
        return true;
    });
    return {base, bytes};
}

// The bytes of an allocation that were never used: reserved, not committed.
std::uint64_t never_used(allocation of) {
    std::uint64_t bytes = 0;
    each_region(of.base, of.base + of.bytes, [&](MEMORY_BASIC_INFORMATION const& r) {
        if (r.State == MEM_RESERVE) bytes += r.RegionSize;
        return true;
    });
    return bytes;
}

// What a new thread takes of the address space beside its stack, as this
// system places it, from the allocations that appear while up to
// the probe threads wait:
// - joined: an allocation that lies just above every thread's stack, which
//   the system reserves with the stack in one piece and then splits (Wine's
//   1 MiB for the thread's own use below its Windows stack), so that the
//   two need one gap;
// - beside: a size that every thread has apart from those (Wine gives each
//   one more of 1 MiB, which Windows does not);
// - periodic: a chunk that holds the TEBs of several threads: its size, the
//   threads one holds (its size over the distance between two TEBs in it),
//   and the first new thread whose TEB needs a new one (Wine: 2 MiB for
//   each 32).
// TEBs packed several to a granule below the allocation granularity are not
// counted, nor are other blocks that come less often than every thread.
// False where no thread could be made or its stack was not found.
bool blocks_beside_a_thread(std::uint64_t stack_bytes, std::uint64_t wanted, thread_blocks* blocks) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    std::uint64_t const granule = system.dwAllocationGranularity;
    std::size_t before = 0;
    each_allocation(system, [&](std::uintptr_t base, std::uint64_t) {
        if (before < ALLOCATIONS_AT_MOST) bases_before[before++] = base;
    });
    HANDLE const started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (started == nullptr) return false;
    static probe probes[PROBE_THREADS_AT_MOST];
    static HANDLE threads[PROBE_THREADS_AT_MOST];
    std::size_t made = 0;
    std::size_t const most = probe_threads(system);
    while (made < most && made < wanted) {
        HANDLE const release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (release == nullptr) break;
        probes[made] = {started, release, nullptr, nullptr};
        threads[made] = CreateThread(nullptr, static_cast<SIZE_T>(stack_bytes), probe_thread, &probes[made],
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (threads[made] == nullptr) {
            CloseHandle(release);
            break;
        }
        WaitForSingleObject(started, INFINITE);
        ++made;
    }
    // Each thread's stack, and what lies just above it in every one of them.
    static allocation stacks[PROBE_THREADS_AT_MOST];
    std::size_t stacks_found = 0;
    for (std::size_t t = 0; t < made; ++t) {
        stacks[t] = allocation_of(probes[t].stack);
        if (stacks[t].bytes != 0 && !was_there(stacks[t].base, before)) ++stacks_found;
    }
    std::uint64_t joined = 0;
    std::size_t joins = 0;
    for (std::size_t t = 0; t < made; ++t) {
        allocation const above =
            allocation_of(reinterpret_cast<void const*>(stacks[t].base + stacks[t].bytes));
        if (above.base != stacks[t].base + stacks[t].bytes || was_there(above.base, before)) continue;
        if (joins == 0) joined = above.bytes;
        if (above.bytes == joined) ++joins;
    }
    if (joins != made) joined = 0;
    auto const is_stack_or_joined = [&](std::uintptr_t base) {
        for (std::size_t t = 0; t < made; ++t) {
            if (base == stacks[t].base || (joined != 0 && base == stacks[t].base + stacks[t].bytes))
                return true;
        }
        return false;
    };
    block_count sizes[BLOCKS_BESIDE_AT_MOST];
    std::size_t kinds = 0;
    std::size_t i = 0;
    each_allocation(system, [&](std::uintptr_t base, std::uint64_t bytes) {
        while (i < before && bases_before[i] < base) ++i;
        if ((i < before && bases_before[i] == base) || bytes < granule || is_stack_or_joined(base)) return;
        std::size_t k = 0;
        while (k < kinds && sizes[k].bytes != bytes) ++k;
        if (k < kinds) {
            ++sizes[k].count;
        } else if (kinds < BLOCKS_BESIDE_AT_MOST) {
            sizes[kinds++] = {bytes, 1};
        }
    });
    // One at a time, the first made last: the one whose stack and blocks
    // the system keeps is the first, where the team's first thread will go.
    for (std::size_t t = made; t-- > 0;) {
        SetEvent(probes[t].release);
        WaitForSingleObject(threads[t], INFINITE);
        CloseHandle(threads[t]);
        CloseHandle(probes[t].release);
    }
    CloseHandle(started);
    // Each new thread takes a slot of the chunk that holds the probe
    // threads' TEBs, where several share one of a granule or more: first
    // those free (never used, or left by the probe threads, all but the one
    // the system keeps), then one of a new chunk.
    blocks->periodic = {0, 0, 0};
    for (std::size_t t = 0; t + 1 < made && blocks->periodic.bytes == 0; ++t) {
        allocation const chunk = allocation_of(probes[t].teb);
        if (chunk.bytes < granule || allocation_of(probes[t + 1].teb).base != chunk.base) continue;
        auto const here = reinterpret_cast<std::uintptr_t>(probes[t].teb);
        auto const there = reinterpret_cast<std::uintptr_t>(probes[t + 1].teb);
        std::uint64_t const apart = here > there ? here - there : there - here;
        if (apart == 0 || chunk.bytes / apart < 2) continue;
        allocation const current = allocation_of(probes[made - 1].teb);
        std::uint64_t const free_slots = current.bytes == chunk.bytes ? never_used(current) / apart : 0;
        blocks->periodic = {chunk.bytes, chunk.bytes / apart, free_slots + made - 1};
    }
    if (made == 0 || stacks_found < made) return false;
    blocks->kept = allocation_of(probes[0].stack).base == stacks[0].base;
    blocks->joined = joined;
    blocks->count = 0;
    for (std::size_t k = 0; k < kinds; ++k) {
        for (std::size_t each = sizes[k].count / made; each > 0 && blocks->count < BLOCKS_BESIDE_AT_MOST;
             --each) {
            blocks->beside[blocks->count++] = sizes[k].bytes;
        }
    }
    return true;
}

}  // namespace

void try_thread_stacks(team_resources* r, std::uint64_t wanted, std::uint64_t most) {
    // 8 TiB or more: the free bytes tell.
    if (sizeof(void*) == 8 || wanted == 0) return;
    // Nor where not one stack fits in the free bytes.
    if (r->thread_stack_bytes > r->address_space_left) return;
    thread_blocks blocks{};
    if (!blocks_beside_a_thread(r->thread_stack_bytes, wanted < most ? wanted : most, &blocks)) return;
    std::uint64_t const first = r->thread_stack_bytes + blocks.joined;
    r->stacks_reserved = stacks_that_reserve(wanted, most, first, r->thread_stack_growth, blocks.beside,
                                             blocks.count, blocks.periodic);
    // The system keeps the stack and blocks of the probe thread that ended
    // last (Wine does, until another thread ends), as much as one of the
    // team's threads takes, where the team's first one would go: the team
    // has room for one more than were reserved beside it (where any were:
    // none means not even one such stack fits).
    if (blocks.kept && r->stacks_reserved != 0 && r->stacks_reserved != UNLIMITED &&
        r->stacks_reserved < wanted)
        ++r->stacks_reserved;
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
