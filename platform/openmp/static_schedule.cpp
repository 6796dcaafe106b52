/*
 * Counts the loop's iterations in unsigned arithmetic, then cuts out one member's zero-based share
 * and maps it back to loop values.
 */
#include "static_schedule.hpp"

namespace {

std::uint64_t trip_count(std::int64_t first, std::int64_t last, std::int64_t step) {
    auto const ufirst = static_cast<std::uint64_t>(first);
    auto const ulast = static_cast<std::uint64_t>(last);
    auto const ustep = static_cast<std::uint64_t>(step);
    if (step > 0) {
        return first > last ? 0 : (ulast - ufirst) / ustep + 1;
    }
    // Subtracting from 0 gives the step's magnitude without signed overflow: 10 down to 1 by -3 is
    // 9 / 3 + 1 = 4.
    return first < last ? 0 : (ufirst - ulast) / (0 - ustep) + 1;
}

}  // namespace

void static_block(std::int64_t first, std::int64_t last, std::int64_t step, std::uint32_t team_size,
                  std::uint32_t member, std::int64_t* block_first, std::int64_t* block_last) {
    std::uint64_t const n = trip_count(first, last, step);
    std::uint64_t const q = n / team_size;
    std::uint64_t const r = n % team_size;
    // For n = 10 and four members, q = 2 and r = 2: member 2 gets 2 iterations, starting at 2 * 2
    // + 2 = 6.
    std::uint64_t const count = q + (member < r ? 1 : 0);
    if (count == 0) {
        *block_first = step > 0 ? 1 : 0;
        *block_last = step > 0 ? 0 : 1;
        return;
    }
    // Zero-based start, scaled by the step once at the end.
    std::uint64_t const start = member * q + (member < r ? member : r);
    // Converted to unsigned, a negative step still counts down, by wraparound.
    auto const ustep = static_cast<std::uint64_t>(step);
    std::uint64_t const lo = static_cast<std::uint64_t>(first) + start * ustep;
    *block_first = static_cast<std::int64_t>(lo);
    *block_last = static_cast<std::int64_t>(lo + (count - 1) * ustep);
}
