#pragma once

#include <cstdint>

// Sets the clock's origin from the system time. Run once by start-up, before
// any other initialiser of ours and before main; always reports success (0).
int take_start_time();

// Whole milliseconds of system time since the origin (see ticks_since).
std::int32_t wall_clock_ms();
