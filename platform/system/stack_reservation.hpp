#pragma once

#include <cstdint>

// Whether thread stacks fit in the address space, found by trying: where the
// free bytes alone cannot tell (a 32-bit process's few gigabytes, whose free
// gaps the kernel's allocator may not all use), the stacks are reserved as
// the threads would take them, inaccessible, and released again.

// The most stacks tried; where all of them fit, the rest are taken to fit too.
inline constexpr std::uint64_t STACKS_TRIED_AT_MOST = std::uint64_t{1} << 16;

// How many of wanted stacks can be reserved now: the k-th (from 1) of first
// + growth x (k - 1) bytes and guard bytes beside it, until all are reserved
// or one cannot be; then every one is released. UNLIMITED where wanted is
// more than STACKS_TRIED_AT_MOST and all of those were reserved.
std::uint64_t stacks_that_reserve(std::uint64_t wanted, std::uint64_t first, std::uint64_t growth,
                                  std::uint64_t guard);
