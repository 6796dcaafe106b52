#pragma once

#include <cstdint>
#include <string>

#include "sum_range.hpp"

// Values the tests compare against, each defined once.

// The total of a full run as the program prints it.
inline std::string const FULL_TOTAL_TEXT = std::to_string(FULL_TOTAL);

// An index whose blocks' partial sums wrap at once.
inline constexpr std::int64_t TWO_POW_62 = std::int64_t{1} << 62;
