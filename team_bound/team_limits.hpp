#pragma once

#include <cstddef>
#include <cstdint>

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

#ifndef _WIN32
// The largest team a trial may form beside the rest of the machine
// (largest_sharing over the pools of thread ids it shares: its cgroup's
// pids.max, the kernel's threads-max and pid_max), with the threads of that
// pool it leaves to others in left; LARGEST_TRIAL where no pool is read.
std::uint32_t trial_room(std::uint32_t& left);
#endif
