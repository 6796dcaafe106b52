#pragma once

#include <cstdint>

#include "block_sum.hpp"

// The body of the benchmark's parallel region: this member's block of
// SUM_FIRST..SUM_LAST under the static schedule, summed and added into *total
// as one atomic 64-bit addition (none for an empty block). *total is not reset.
void sum_worker(std::int64_t* total);

// The same member's work over first..last with a given block sum; the test
// entry point.
void sum_range_worker(std::int64_t first, std::int64_t last, block_sum_function sum, std::int64_t* total);
