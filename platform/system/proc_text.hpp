#pragma once

#include <cstdint>
#include <optional>

#include "team_resources.hpp"

// What Linux's /proc, sysctl and cgroup files say of the resources a thread
// team takes: parsers of their lines, and the kernel's rules over what they
// say, as pure functions that the tests feed fixtures. Reading the files is
// team_resources_posix.cpp's and cgroup_pids.cpp's.

// limit - used, saturating at 0; UNLIMITED stays unlimited.
std::uint64_t left_of(std::uint64_t limit, std::uint64_t used);

// The decimal number a line starts with, spaces first allowed; UNLIMITED
// for "max" (a cgroup's); nullopt for a line with neither.
std::optional<std::uint64_t> limit_value(char const* line);

// The total of /proc/loadavg's "running/total" field, every thread in the
// system; nullopt for a line without one.
std::optional<std::uint64_t> loadavg_threads(char const* line);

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

// One line of /proc/self/mountinfo that mounts a cgroup hierarchy: the
// version (2 for cgroup2; 1 for a version-1 hierarchy that holds the pids
// controller, alone or beside others), the cgroup its mount shows as its root
// and where it is mounted, both unescaped (\040 is a space). False for any
// other line, and for a path longer than the room for it.
// The longest path of a cgroup, a mount's root or its mount point that is
// followed; one longer is not, and no limit is read from it.
inline constexpr int LONGEST_CGROUP_PATH = 1023;
struct cgroup_mount {
    int version;
    char root[LONGEST_CGROUP_PATH + 1];
    char point[LONGEST_CGROUP_PATH + 1];
};
bool parse_cgroup_mount(char const* line, cgroup_mount* m);

// Whether a mount of a hierarchy shows the cgroup: its root is the cgroup
// or one above it. Where several mounts show it (a subtree bind-mounted
// beside the whole), the one with the shortest root shows the most cgroups
// above it.
bool mount_holds(cgroup_mount const& m, char const* cgroup);

// The folder of a cgroup: where its hierarchy is mounted, and the cgroup's
// path below the mount's root. False where the cgroup lies outside that
// root, or the folder is longer than capacity holds.
bool cgroup_folder(cgroup_mount const& m, char const* cgroup, char* folder, std::uint64_t capacity);

// Cuts a cgroup's path to its parent's ("/a/b" to "/a", "/a" to "/"); false
// at the root, which has no parent.
bool cgroup_parent(char* path);

// The value of a "Field:<tab>value" line of /proc/PID/status in base 10 or
// 16; for "Uid:", the first, the real uid. nullopt where the line is another
// field's or has no value.
std::optional<std::uint64_t> status_value(char const* line, char const* field, int base);

// Whether effective capabilities (CapEff) lift RLIMIT_NPROC, as the kernel
// lets CAP_SYS_ADMIN (21) or CAP_SYS_RESOURCE (24) pass it.
bool capabilities_pass_nproc(std::uint64_t effective);

// The inodes the kernel gives its initial namespaces, whatever the host
// (PROC_USER_INIT_INO, PROC_PID_INIT_INO): /proc/self/ns/user and
// /proc/self/ns/pid have them only there. A namespace is told by its own
// inode, never by its map, which a child namespace may copy.
inline constexpr std::uint64_t INITIAL_USER_NAMESPACE = 0xEFFFFFFDu;
inline constexpr std::uint64_t INITIAL_PID_NAMESPACE = 0xEFFFFFFCu;

// What RLIMIT_NPROC leaves for new threads, by the kernel's rule: uid 0 of
// the initial user namespace, or CAP_SYS_ADMIN or CAP_SYS_RESOURCE held
// there, passes the limit; otherwise it binds against the user's tasks. In
// another user namespace the kernel counts the tasks of that namespace and
// holds limits of every namespace above it, which cannot be read from
// inside, nor whether the user is the kernel's root there: the limit is
// then not counted (UNLIMITED), so that it never refuses a team that forms.
std::uint64_t nproc_room(std::uint64_t limit, bool initial_namespace, std::uint64_t uid,
                         std::uint64_t effective_capabilities, std::uint64_t tasks_of_user);

// The process ids the kernel hands out: those below pid_max, less the first
// 300, which it never hands out again once the ids have wrapped.
std::uint64_t usable_pids(std::uint64_t pid_max);

// The address space of a 32-bit process: 3 GiB under a 32-bit kernel or
// with the personality's ADDR_LIMIT_3GB, 4 GiB under a 64-bit kernel
// (kernel_machine is uname's, read outside a PER_LINUX32 personality, which
// makes it say i686).
std::uint64_t address_space_32_bit(char const* kernel_machine, bool limit_3gb);
