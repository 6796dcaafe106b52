#include "wall_clock.hpp"

#include "clock_ticks.hpp"
#include "system_time.hpp"

namespace {

// Written once during start-up, read-only afterwards, so readings need no lock.
std::uint64_t start_time;

}  // namespace

// The origin is taken before every other initialiser of the program (the
// choice of the block-sum variant among them): the declaration makes this a
// constructor of that priority.
int take_start_time() {
    start_time = system_time_now();
    return 0;
}

std::int32_t wall_clock_ms() {
    return ticks_since(start_time, system_time_now());
}
