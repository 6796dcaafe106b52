#pragma once

#include <cstdint>

// The sum of i - 1 over every index i from first to last, both included,
// wrapped modulo 2^64. Requires first <= last. Every index's addition is
// performed: the loop is the work the benchmark times.
std::uint64_t block_sum(std::int64_t first, std::int64_t last);

// The plain one-index-at-a-time loop; the reference for every faster form.
std::uint64_t block_sum_scalar(std::int64_t first, std::int64_t last);
