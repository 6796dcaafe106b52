#pragma once

#include <cstdint>

// Sets the clock's origin from the system time. Run once by start-up as the
// first of the program's initialisers, before main; always reports success
// (0). Priority 102: 101, the first that programs may use, is the POSIX
// builds' stand-in for the C runtime's set-up of the standard streams, which
// comes before every initialiser. The priority belongs on this first
// declaration: GCC takes it from here and ignores one on the definition only.
[[gnu::constructor(102)]] int take_start_time();

// Whole milliseconds of system time since the origin (see ticks_since).
std::int32_t wall_clock_ms();
