#pragma once

#include <cstdint>

// block_sum for SVE at any vector length, compiled for SVE in a file of its
// own: call it only where the CPU has SVE.
std::uint64_t block_sum_sve(std::int64_t first, std::int64_t last);
