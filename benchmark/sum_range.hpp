#pragma once

#include <cstdint>

// The summed range: every index i from SUM_FIRST to SUM_LAST, both included,
// contributes i - 1.
inline constexpr std::int64_t SUM_FIRST = 1;
inline constexpr std::int64_t SUM_LAST = 10000000000;

// Additions per run: one into a partial and one step of the index for each
// index, the least work the sum can be done with. The harness's probe makes
// as many, and its rates count them.
inline constexpr std::uint64_t ADDITIONS_PER_RUN = 2 * static_cast<std::uint64_t>(SUM_LAST - SUM_FIRST + 1);

// The sum of i - 1 over first..last modulo 2^64 by the closed formula, for
// what checks the loops (which must never use it themselves): n addends from
// first - 1 up, n * (first - 1) + n * (n - 1) / 2, halving whichever of n and
// n - 1 is even, both being true counts.
constexpr std::uint64_t series_sum(std::int64_t first, std::int64_t last) {
    std::uint64_t const n = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t const steps = n % 2 == 0 ? n / 2 * (n - 1) : (n - 1) / 2 * n;
    return n * (static_cast<std::uint64_t>(first) - 1) + steps;
}

// The total every run prints: the range's sum, wrapped, read as signed.
inline constexpr std::int64_t FULL_TOTAL = static_cast<std::int64_t>(series_sum(SUM_FIRST, SUM_LAST));
