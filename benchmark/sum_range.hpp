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
