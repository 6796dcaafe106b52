#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.hpp"

// Running Windows programs under Wine the way every test of the suite does:
// in the suite's own prefix and home directory in the build tree, with the
// same settings as the session fixture that started Wine for them.

// The Wine settings of every Wine process the suite starts.
std::vector<std::string> wine_environment();

// A launch of command (a Windows program and its arguments) under wine.
Launch wine_launch(std::vector<std::string> const& command);

// A run of a parsum program on a console (a pseudo-terminal, which Wine
// turns into one) with the given OMP_NUM_THREADS: waits until the line has
// shown, returns the threads of the Windows process at that moment, then
// presses Enter until the program has taken it, and checks a clean exit with
// nothing on standard error.
int console_run(std::string const& exe, int team_size);

// One process of the Wine session: its pid, its process group and its
// command line.
struct WineProcess {
    pid_t pid;
    pid_t group;
    std::string command;
};

// Every live process of the suite's Wine session (those whose environment
// names the suite's prefix), in pid order.
std::vector<WineProcess> wine_session_processes();
