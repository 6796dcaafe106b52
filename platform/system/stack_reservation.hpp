#pragma once

#include <cstddef>
#include <cstdint>

// Whether threads fit in the address space, found by trying: where the free
// bytes alone cannot tell (a 32-bit process's few gigabytes, whose free gaps
// the system's allocator may not all use), what each thread would take is
// reserved, inaccessible, and released again.

// The most blocks reserved at once; where all the threads they stand for
// fit, the rest are taken to fit too.
inline constexpr std::size_t BLOCKS_TRIED_AT_MOST = std::size_t{1} << 16;

// The most blocks a thread takes beside its stack that are tried.
inline constexpr std::size_t BLOCKS_BESIDE_AT_MOST = 8;

// A block the system adds for every so many threads (Wine's chunk of TEBs):
// bytes for each `every` new threads, the first with the new thread
// numbered `first` (from 0). None where bytes is 0.
struct periodic_block {
    std::uint64_t bytes;
    std::uint64_t every;
    std::uint64_t first;
};

// How many of wanted threads can be reserved now: the k-th (from 1) one's
// stack of first + growth x (k - 1) bytes, and beside it each of the
// beside_count (at most BLOCKS_BESIDE_AT_MOST) blocks of beside[] and, where
// one falls due, the periodic block; until
// all are reserved, or most (what the other limits allow), or as many as
// BLOCKS_TRIED_AT_MOST blocks hold, or one cannot be; then every block is
// released. UNLIMITED where wanted is more than were tried and all of those
// were reserved: the address space is not what binds.
std::uint64_t stacks_that_reserve(std::uint64_t wanted, std::uint64_t most, std::uint64_t first,
                                  std::uint64_t growth, std::uint64_t const* beside, std::size_t beside_count,
                                  periodic_block periodic = {0, 0, 0});

// The system's own reservation, one block at a time: the block's address, or
// nullptr where it cannot be reserved; and its release.
void* reserve_block(std::size_t bytes);
void release_block(void* at, std::size_t bytes);
