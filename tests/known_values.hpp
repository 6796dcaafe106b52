#pragma once

#include <cstdint>
#include <string>

// Values the tests compare against, each defined once.

// The total of a full run: the sum of i - 1 over 1..10^10, wrapped to 64
// bits and read as signed.
inline constexpr std::int64_t FULL_TOTAL = -5340232226128654848;
inline std::string const FULL_TOTAL_TEXT = std::to_string(FULL_TOTAL);

// An index whose blocks' partial sums wrap at once.
inline constexpr std::int64_t TWO_POW_62 = std::int64_t{1} << 62;
