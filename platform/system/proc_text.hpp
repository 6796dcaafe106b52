#pragma once

#include <cstdint>

// What Linux's /proc, sysctl and cgroup files say of the resources a thread
// team takes, parsed from their text: pure functions over one line, which
// the tests feed fixtures. Reading the files is team_resources_posix.cpp's.

// No limit set.
inline constexpr std::uint64_t UNLIMITED = UINT64_MAX;

// limit - used, saturating at 0; UNLIMITED stays unlimited.
std::uint64_t left_of(std::uint64_t limit, std::uint64_t used);

// The decimal number a line starts with, spaces first allowed; UNLIMITED for
// "max" (a cgroup's) or a line with no number.
std::uint64_t limit_value(char const* line);

// The total of /proc/loadavg's "running/total" field, every thread in the
// system; 0 for a line without one.
std::uint64_t loadavg_threads(char const* line);

// One line of /proc/self/maps: the first address and the one past the last,
// and whether it is the main thread's stack. False for a line that is not a
// mapping.
struct mapping {
    std::uint64_t from;
    std::uint64_t to;
    bool stack;
};
bool parse_mapping(char const* line, mapping* m);

// The path of the pids controller's cgroup in one line of /proc/self/cgroup:
// a version-1 line that names pids among its controllers ("4:pids:/a",
// "7:cpu,pids:/a") or the unified hierarchy's "0::/a"; *version becomes 1 or
// 2. Null for any other line.
char const* cgroup_pids_path(char const* line, int* version);

// Cuts a cgroup's path to its parent's ("/a/b" to "/a", "/a" to "/"); false
// at the root, which has no parent.
bool cgroup_parent(char* path);

// The value of a "Field:<tab>value" line of /proc/PID/status in base 10 or 16;
// for "Uid:", the first, the real uid. UNLIMITED where the line is another
// field's or has no value.
std::uint64_t status_value(char const* line, char const* field, int base);

// Whether effective capabilities (CapEff) lift RLIMIT_NPROC, as the kernel
// lets CAP_SYS_ADMIN (21) or CAP_SYS_RESOURCE (24) pass it.
bool capabilities_pass_nproc(std::uint64_t effective);

// The process ids the kernel hands out: those below pid_max, less the first
// 300, which it never hands out again once the ids have wrapped.
std::uint64_t usable_pids(std::uint64_t pid_max);

// The threads the system still lets any process create: the smaller of
// threads-max and the usable ids below pid_max, less the threads that run
// now (loadavg's total).
std::uint64_t system_threads_left(std::uint64_t threads_max, std::uint64_t pid_max, std::uint64_t running);

// The address space of a 32-bit process, by the machine the kernel runs on
// (uname's): 4 GiB under a 64-bit kernel, 3 GiB under a 32-bit one.
std::uint64_t address_space_32_bit(char const* kernel_machine);
