#pragma once

#include <cstdint>

// The sum of i - 1 over every index i from first to last, both included,
// wrapped modulo 2^64; 0 for the empty block last = first - 1. Every index's addition is
// performed: the loop is the work the benchmark times. Runs the fastest
// variant this CPU supports, chosen once at start-up.
std::uint64_t block_sum(std::int64_t first, std::int64_t last);

// The plain one-index-at-a-time loop; the reference for every faster form.
std::uint64_t block_sum_scalar(std::int64_t first, std::int64_t last);

using block_sum_function = std::uint64_t (*)(std::int64_t first, std::int64_t last);

// One implementation of block_sum and what it needs of the CPU.
struct block_sum_variant {
    char const* name;
    bool (*supported)();  // the CPU has the instructions and the OS saves the registers
    block_sum_function sum;
};

// Every variant built in, best first; the last one runs anywhere. At most
// MOST_BLOCK_SUM_VARIANTS for any target.
inline constexpr int MOST_BLOCK_SUM_VARIANTS = 8;
extern block_sum_variant const BLOCK_SUM_VARIANTS[];
extern int const BLOCK_SUM_VARIANT_COUNT;

// The variant block_sum runs.
block_sum_variant const& chosen_block_sum_variant();

// The index of the first variant, best first, whose supported[i] is true; the
// last, which runs anywhere, if none is.
int first_supported_variant(bool const supported[], int count);
