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

// A mark for the environment of one run, by which its Windows process is
// found.
std::string run_mark();

// The Windows process of the run with this mark: Wine may run it apart from
// the launcher, the process we started (a 64-bit program started through
// the 32-bit loader is). Waits for it to appear; fails the test if the
// launcher ends or the hang guard runs out first.
pid_t windows_process(pid_t launcher, std::string const& exe, std::string const& mark);

// A run of a parsum program on a console (a pseudo-terminal, which Wine
// turns into one) with the given OMP_NUM_THREADS: waits until the line has
// shown and the program has gone idle, still running, returns its threads
// at that moment, then presses Enter until the program has taken it, and
// checks a clean exit with nothing on standard error.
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
