#pragma once

#include <cstdint>

#include "system_time.hpp"

// Whole milliseconds from start to now: the unsigned difference (a time before
// start wraps to a large value, never clamped), divided with truncation, its
// low 32 bits read as signed.
constexpr std::int32_t ticks_since(std::uint64_t start, std::uint64_t now) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>((now - start) / INTERVALS_PER_MS));
}

// second - first in 32-bit wrap-around arithmetic, read as signed, so the
// readings' wrap at 2^32 ms does not disturb the difference.
constexpr std::int32_t elapsed_ticks(std::int32_t first, std::int32_t second) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(second) - static_cast<std::uint32_t>(first));
}
