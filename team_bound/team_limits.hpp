#pragma once

#include <cstddef>

#include "team_search.hpp"

// The limits on threads that are cheap and certain to read, as the words a
// user changes them by ("ulimit -u 20, pids.max 25 (cgroup /jobs)"): the
// process's limits that are set, the pids.max of its cgroup or the nearest
// above it that has one (POSIX), and the runtime's stack setting where it is
// given. The forming thread's stack (ulimit -s) only where the failure was
// its.
// Names none it cannot read; writes "" where none is set.
void write_team_limits(failure first, char* out, std::size_t capacity);

// The refusal on standard error, with those limits, and the end of the
// program with status 1: the largest that formed where the trials ran
// (tried), else one fewer than the team that failed, as "at most", and why.
[[noreturn]] void report_refusal(char const* program, trial_record const& r, bool tried,
                                 char const* why_untried);
