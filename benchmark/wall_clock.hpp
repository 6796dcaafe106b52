#pragma once

#include <cstdint>

#include "startup_order.hpp"

// Sets the clock's origin from the system time. Run once by start-up as the
// first of the program's initialisers, before main (see startup_order.hpp);
// always reports success (0). The attribute stands on this declaration
// alone: the definition takes it from here.
[[gnu::constructor(START_TIME_PRIORITY)]] int take_start_time();

// Whole milliseconds of system time since the origin (see ticks_since).
std::int32_t wall_clock_ms();
