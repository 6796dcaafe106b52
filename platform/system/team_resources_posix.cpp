// The resources of a thread team as Linux reports them, read from /proc,
// /sys and the process's limits into fixed buffers: nothing is allocated.
// What the files say is parsed by proc_text.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "line_reader.hpp"
#include "proc_text.hpp"
#include "team_resources.hpp"

namespace {

// The number on a file's first line, or UNLIMITED ("max", or no such file).
std::uint64_t number_in(char const* path) {
    std::uint64_t value = UNLIMITED;
    bool first = true;
    each_line(path, [&](char const* text, bool) {
        if (first) value = limit_value(text);
        first = false;
    });
    return value;
}

std::uint64_t soft_limit(int resource) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return UNLIMITED;
    return l.rlim_cur;
}

// Threads in the whole system: the total of /proc/loadavg's "running/total".
std::uint64_t threads_in_system() {
    std::uint64_t total = 0;
    each_line("/proc/loadavg", [&](char const* text, bool) { total = loadavg_threads(text); });
    return total;
}

// What the pids limits still allow, the tightest of this process's cgroup
// and every cgroup above it, under version 1 or 2. A path too long to read
// whole cannot be followed: no limit is read from it.
std::uint64_t threads_left_in_cgroups() {
    char path[1024] = "";
    int version = 0;
    each_line("/proc/self/cgroup", [&](char const* text, bool whole) {
        int found = 0;
        char const* const at = cgroup_pids_path(text, &found);
        // Where both hierarchies hold a line, the pids controller is version 1's.
        if (at == nullptr || !whole || version == 1) return;
        int const length = std::snprintf(path, sizeof path, "%s", at);
        version = length >= 0 && static_cast<std::size_t>(length) < sizeof path ? found : 0;
    });
    if (version == 0) return UNLIMITED;
    char const* const root = version == 1 ? "/sys/fs/cgroup/pids" : "/sys/fs/cgroup";
    std::uint64_t left = UNLIMITED;
    do {
        char file[sizeof path + 48];
        static_cast<void>(std::snprintf(file, sizeof file, "%s%s/pids.max", root, path));
        std::uint64_t const most = number_in(file);
        static_cast<void>(std::snprintf(file, sizeof file, "%s%s/pids.current", root, path));
        std::uint64_t const now = number_in(file);
        left = std::min(left, left_of(most, now == UNLIMITED ? 0 : now));
    } while (cgroup_parent(path));
    return left;
}

// One field of this process's /proc/self/status, UNLIMITED where absent.
std::uint64_t own_status(char const* field, int base) {
    std::uint64_t value = UNLIMITED;
    each_line("/proc/self/status", [&](char const* text, bool) {
        std::uint64_t const v = status_value(text, field, base);
        if (v != UNLIMITED) value = v;
    });
    return value;
}

// The tasks (threads) of every process whose real user is uid: what the
// kernel counts against RLIMIT_NPROC. /proc is listed with getdents64 into a
// fixed buffer, since opendir allocates.
std::uint64_t tasks_of_user(std::uint64_t uid) {
    int const fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t tasks = 0;
    alignas(dirent64) char entries[8192];
    while (true) {
        ssize_t const got = getdents64(fd, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + offsetof(dirent64, d_reclen), sizeof length);
            char const* const name = entries + at + offsetof(dirent64, d_name);
            at += length;
            if (name[0] < '0' || name[0] > '9') continue;
            char file[64];
            static_cast<void>(std::snprintf(file, sizeof file, "/proc/%s/status", name));
            std::uint64_t owner = UNLIMITED;
            std::uint64_t threads = 0;
            each_line(file, [&](char const* text, bool) {
                if (std::uint64_t const v = status_value(text, "Uid:", 10); v != UNLIMITED) owner = v;
                if (std::uint64_t const v = status_value(text, "Threads:", 10); v != UNLIMITED) threads = v;
            });
            if (owner == uid) tasks += threads;
        }
    }
    close(fd);
    return tasks;
}

// What RLIMIT_NPROC leaves: the limit less the real user's tasks, unless the
// real user is root or the process holds a capability that lifts it.
std::uint64_t threads_left_by_nproc() {
    std::uint64_t const limit = soft_limit(RLIMIT_NPROC);
    if (limit == UNLIMITED || getuid() == 0) return UNLIMITED;
    std::uint64_t const capabilities = own_status("CapEff:", 16);
    if (capabilities != UNLIMITED && capabilities_pass_nproc(capabilities)) return UNLIMITED;
    return left_of(limit, tasks_of_user(getuid()));
}

// The address space a process of this build has: x86-64's 128 TiB, AArch64's
// 256 TiB (48-bit addresses), a 32-bit process's by the kernel it runs on.
std::uint64_t address_space() {
    if (sizeof(void*) == 8) {
#if defined(__aarch64__)
        return std::uint64_t{1} << 48;
#else
        return std::uint64_t{1} << 47;
#endif
    }
    utsname system{};
    return address_space_32_bit(uname(&system) == 0 ? system.machine : "");
}

}  // namespace

team_resources current_team_resources() {
    team_resources r{UNLIMITED, UNLIMITED, UNLIMITED, 0, UNLIMITED};

    // Every thread takes a process id: the system's threads-max and the ids
    // below pid_max, less the threads that run now; every cgroup's pids.max
    // above this process; and RLIMIT_NPROC against the real user's tasks.
    r.threads_left = std::min(system_threads_left(number_in("/proc/sys/kernel/threads-max"),
                                                  number_in("/proc/sys/kernel/pid_max"), threads_in_system()),
                              threads_left_in_cgroups());
    r.threads_left = std::min(r.threads_left, threads_left_by_nproc());

    // The mappings and address space in use, and where this thread's stack ends.
    std::uint64_t mappings = 0;
    std::uint64_t mapped = 0;
    std::uint64_t stack_top = 0;
    each_line("/proc/self/maps", [&](char const* text, bool) {
        mapping m{};
        if (!parse_mapping(text, &m)) return;
        mappings += 1;
        mapped += m.to - m.from;
        if (m.stack) stack_top = m.to;
    });
    r.mappings_left = left_of(number_in("/proc/sys/vm/max_map_count"), mappings);
    r.address_space_left = std::min(left_of(address_space(), mapped), left_of(soft_limit(RLIMIT_AS), mapped));

    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    r.thread_stack_bytes = stack;

    // The main thread's stack grows to RLIMIT_STACK from its top.
    char here = 0;
    auto const position = reinterpret_cast<std::uintptr_t>(&here);
    std::uint64_t const used = stack_top > position ? stack_top - position : 0;
    r.forking_stack_left = left_of(soft_limit(RLIMIT_STACK), used);
    return r;
}
