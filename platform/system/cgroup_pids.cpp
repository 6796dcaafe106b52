// The cgroups' pids limits, read into fixed buffers: nothing is allocated,
// as nothing of the program's own is.

#include "cgroup_pids.hpp"

#include <cstdio>
#include <cstring>
#include <optional>

#include "line_reader.hpp"
#include "proc_number.hpp"
#include "proc_text.hpp"

namespace {

bool copy(char* to, std::size_t capacity, char const* from) {
    int const length = std::snprintf(to, capacity, "%s", from);
    return length >= 0 && static_cast<std::size_t>(length) < capacity;
}

}  // namespace

cgroup_room cgroup_pids_room(char const* root) {
    cgroup_room room{UNLIMITED, ""};
    // Static, off a stack that may be small (each_line's buffer is too).
    static char file[2 * LONGEST_CGROUP_PATH + 64];

    // The pids controller's cgroup in each hierarchy. A path too long to read
    // whole cannot be followed: no limit is read from it.
    static char paths[3][LONGEST_CGROUP_PATH + 1];  // by version
    for (char* path : paths) path[0] = '\0';
    static_cast<void>(std::snprintf(file, sizeof file, "%s/proc/self/cgroup", root));
    each_line(file, [&](char const* text, bool whole) {
        int version = 0;
        char const* const at = cgroup_pids_path(text, &version);
        if (at != nullptr && whole && !copy(paths[version], sizeof paths[version], at))
            paths[version][0] = '\0';
    });

    // Where each hierarchy is mounted so that it shows this process's cgroup:
    // version 1's that holds pids, and version 2's; of several, the one that
    // shows the most cgroups above it.
    static cgroup_mount mounts[3];
    bool mounted[3] = {false, false, false};
    static_cast<void>(std::snprintf(file, sizeof file, "%s/proc/self/mountinfo", root));
    each_line(file, [&](char const* text, bool whole) {
        static cgroup_mount m;
        m = cgroup_mount{};
        if (!whole || !parse_cgroup_mount(text, &m)) return;
        char const* const cgroup = paths[m.version];
        if (cgroup[0] == '\0' || !mount_holds(m, cgroup)) return;
        if (mounted[m.version] && std::strlen(m.root) >= std::strlen(mounts[m.version].root)) return;
        mounts[m.version] = m;
        mounted[m.version] = true;
    });

    // Where a version-1 pids hierarchy is mounted, the controller is there
    // (hybrid mounts leave the unified one without it).
    int const version = paths[1][0] != '\0' && mounted[1] ? 1 : (paths[2][0] != '\0' && mounted[2] ? 2 : 0);
    if (version == 0) return room;
    char* const path = paths[version];
    do {
        static char folder[2 * LONGEST_CGROUP_PATH + 2];
        if (!cgroup_folder(mounts[version], path, folder, sizeof folder)) break;  // above the mount's root
        static_cast<void>(std::snprintf(file, sizeof file, "%s%s/pids.max", root, folder));
        std::uint64_t const most = number_in(file).value_or(UNLIMITED);
        static_cast<void>(std::snprintf(file, sizeof file, "%s%s/pids.current", root, folder));
        std::uint64_t const left = left_of(most, number_in(file).value_or(0));
        if (left < room.left) {
            room.left = left;
            static_cast<void>(std::snprintf(room.cgroup, sizeof room.cgroup, "%s", path));
        }
    } while (cgroup_parent(path));
    return room;
}
