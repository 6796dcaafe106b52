#pragma once

#include <cstdint>

// The summed range: every index i from SUM_FIRST to SUM_LAST, both included,
// contributes i - 1.
inline constexpr std::int64_t SUM_FIRST = 1;
inline constexpr std::int64_t SUM_LAST = 10000000000;
