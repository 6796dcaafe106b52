// The cost of forming the default team, on its own: the first region of a
// fresh process, with nothing in it but a count of its members, timed on the
// same clock and through the same fork as parsum's interval. Prints
// "elapsed_ms team_size".

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "clock_ticks.hpp"
#include "vcomp.hpp"
#include "wall_clock.hpp"

namespace {

void count_member(std::int64_t* members) {
    std::atomic_ref<std::int64_t>(*members).fetch_add(1);
}

}  // namespace

int main() {
    alignas(8) std::int64_t members = 0;
    std::int32_t const first = wall_clock_ms();
    vcomp::_vcomp_fork(1, 1, count_member, &members);
    std::int32_t const second = wall_clock_ms();
    std::printf("%d %" PRId64 "\n", elapsed_ticks(first, second), members);
    return 0;
}
