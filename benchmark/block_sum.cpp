#include "block_sum.hpp"

std::uint64_t block_sum_scalar(std::int64_t first, std::int64_t last) {
    std::uint64_t partial = 0;
    std::uint64_t addend = static_cast<std::uint64_t>(first) - 1;
    // Counting unsigned keeps last == INT64_MAX well defined.
    for (std::uint64_t n = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
         n != 0; --n) {
        partial += addend;
        addend += 1;
        // Hides partial from the optimiser, which could otherwise replace the
        // loop by the closed formula of the series.
        asm("" : "+r"(partial));
    }
    return partial;
}

std::uint64_t block_sum(std::int64_t first, std::int64_t last) {
    return block_sum_scalar(first, last);
}
