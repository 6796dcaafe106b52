// parsum: times one parallel region that sums i - 1 over 1..10^10 into one
// wrapping 64-bit total, prints "total elapsed_ms", waits for one character.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "clock_ticks.hpp"
#include "result_format.hpp"
#include "sum_worker.hpp"
#include "team_bound.hpp"
#include "vcomp.hpp"
#include "wall_clock.hpp"

int main(int, char** argv, char**) {
    // A team the system cannot form would end inside the fork in the
    // runtime's own failure or crash; the bound watches the attempt and ends
    // such a run with one line on standard error instead.
    watch_team_forming(PARSUM_PROGRAM_NAME, argv);

    team_forming_begins();
    std::int32_t const first_reading = wall_clock_ms();
    alignas(std::atomic_ref<std::int64_t>::required_alignment) std::int64_t total = 0;
    vcomp::_vcomp_fork(1, 1, sum_worker, &total);
    std::int32_t const second_reading = wall_clock_ms();
    team_formed();

    write_result_line(total, elapsed_ticks(first_reading, second_reading));

    std::getchar();
    return 0;
}
