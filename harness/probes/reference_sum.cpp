// The sum as a typical user would write it: one OpenMP reduction loop, timed
// on the same clock as parsum and printed the same way. The total is unsigned
// so that it wraps without undefined behaviour.

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "clock_ticks.hpp"
#include "sum_range.hpp"
#include "wall_clock.hpp"

int main() {
    std::int32_t const first = wall_clock_ms();
    std::uint64_t total = 0;
#pragma omp parallel for reduction(+ : total)
    for (std::int64_t i = SUM_FIRST; i <= SUM_LAST; ++i) {
        total += static_cast<std::uint64_t>(i - 1);
    }
    std::int32_t const second = wall_clock_ms();
    std::printf("%" PRId64 " %d\n", static_cast<std::int64_t>(total), elapsed_ticks(first, second));
    return 0;
}
