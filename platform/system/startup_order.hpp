#pragma once

// The order of our initialisers at start-up, before main (GCC's constructor
// priorities; 0 to 100 are the implementation's, 101 is the first a program
// may use). The POSIX builds' set-up of the standard streams stands in for
// the C runtime's, which comes before every initialiser; the clock's origin
// comes next, before every other initialiser of the program.
inline constexpr int STANDARD_STREAMS_PRIORITY = 101;
inline constexpr int START_TIME_PRIORITY = 102;
