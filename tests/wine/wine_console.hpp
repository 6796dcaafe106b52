#pragma once

#include "wine_launch.hpp"

// A run of the program on a console (a pseudo-terminal, which Wine turns
// into one) with the given OMP_NUM_THREADS: waits until the line has shown
// and the program has gone idle, still running, returns its threads at that
// moment, then presses Enter until the program has taken it, and checks a
// clean exit with nothing on standard error.
int console_run(WindowsProgram const& program, int team_size);
