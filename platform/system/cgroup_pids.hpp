#pragma once

#include <cstdint>

#include "team_resources.hpp"

// What the pids controller still lets this process create: the tightest
// pids.max, less its pids.current, of the process's cgroup and of every cgroup
// above it, under version 1 or 2 or both (hybrid), wherever /proc/self/
// mountinfo says each hierarchy is mounted; and the cgroup that sets it.
struct cgroup_room {
    std::uint64_t left;                     // UNLIMITED where no cgroup limits it
    char cgroup[LONGEST_CGROUP_NAMED + 1];  // as /proc/self/cgroup names it, cut if longer
};

// Every file is read below root: "" for the system's own, a folder of
// fixtures in the tests (root/proc/self/cgroup, root/proc/self/mountinfo and
// the cgroup files below the mount points it names).
cgroup_room cgroup_pids_room(char const* root);
