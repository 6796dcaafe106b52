#include "block_sum.hpp"

std::uint64_t block_sum_scalar(std::int64_t first, std::int64_t last) {
    std::uint64_t partial = 0;
    std::uint64_t addend = static_cast<std::uint64_t>(first) - 1;
    // Counting unsigned keeps last == INT64_MAX well defined.
    for (std::uint64_t n = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1; n != 0;
         --n) {
        partial += addend;
        addend += 1;
        // Hides partial from the optimiser, which could otherwise replace the
        // loop by the closed formula of the series.
        asm("" : "+r"(partial));
    }
    return partial;
}

int first_supported_variant(bool const supported[], int count) {
    for (int v = 0; v < count; ++v) {
        if (supported[v]) return v;
    }
    return count - 1;
}

namespace {

block_sum_variant const& choose_block_sum_variant() {
    // The table holds at most MOST_BLOCK_SUM_VARIANTS, which its own file
    // checks where it knows its size.
    bool supported[MOST_BLOCK_SUM_VARIANTS] = {};
    for (int v = 0; v < BLOCK_SUM_VARIANT_COUNT; ++v) supported[v] = BLOCK_SUM_VARIANTS[v].supported();
    return BLOCK_SUM_VARIANTS[first_supported_variant(supported, BLOCK_SUM_VARIANT_COUNT)];
}

// Chosen during start-up, so the choice stays outside the timed region.
block_sum_variant const& chosen = choose_block_sum_variant();

}  // namespace

block_sum_variant const& chosen_block_sum_variant() {
    return chosen;
}

std::uint64_t block_sum(std::int64_t first, std::int64_t last) {
    return chosen.sum(first, last);
}
