#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "team_limits.hpp"

namespace {

struct limit_text {
    char* out;
    std::size_t capacity;
    std::size_t used = 0;
};

void add(limit_text& t, char const* item) {
    if (t.used >= t.capacity) return;
    int const n = std::snprintf(t.out + t.used, t.capacity - t.used, "%s%s", t.used == 0 ? "" : ", ", item);
    if (n > 0) t.used += static_cast<std::size_t>(n);
}

#ifndef _WIN32
// The number a file of the kernel's holds; false where it holds none ("max").
bool read_number(char const* path, std::uint64_t& value) {
    std::FILE* const f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char text[32] = "";
    bool const read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    char* end = nullptr;
    unsigned long long const number = std::strtoull(text, &end, 10);
    if (!read || end == text) return false;
    value = number;
    return true;
}

void add_rlimit(limit_text& t, int resource, char const* option, std::uint64_t unit) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return;
    char item[64];
    std::snprintf(item, sizeof item, "ulimit %s %" PRIu64, option,
                  static_cast<std::uint64_t>(l.rlim_cur) / unit);
    add(t, item);
}

// The pids.max of the process's cgroup, or of the nearest above it with one
// set (version 2's unified hierarchy, or version 1's pids controller), the
// pids.current there, and that cgroup's path; false where none is set.
bool cgroup_pids(std::uint64_t& max, std::uint64_t& current, char* where, std::size_t where_size) {
    std::FILE* const cgroups = std::fopen("/proc/self/cgroup", "r");
    if (cgroups == nullptr) return false;
    char line[1100];
    char const* base = nullptr;
    char own[1100] = "";
    while (std::fgets(line, sizeof line, cgroups) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        // hierarchy:controllers:path
        char* const controllers = std::strchr(line, ':');
        char* const path = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
        if (path == nullptr) continue;
        *path = '\0';
        bool const unified = controllers[1] == '\0';
        char list[sizeof line + 2];
        std::snprintf(list, sizeof list, ",%s,", controllers + 1);
        bool const pids = std::strstr(list, ",pids,") != nullptr;
        if (!unified && !pids) continue;
        base = pids ? "/sys/fs/cgroup/pids" : "/sys/fs/cgroup";
        std::snprintf(own, sizeof own, "%s", path + 1);
        if (pids) break;
    }
    std::fclose(cgroups);
    if (base == nullptr) return false;
    // From the process's own cgroup up to the one below the root.
    for (std::size_t end = std::strlen(own); end > 1;) {
        char file[1300];
        std::snprintf(file, sizeof file, "%s%.*s/pids.max", base, static_cast<int>(end), own);
        if (read_number(file, max)) {
            std::snprintf(file, sizeof file, "%s%.*s/pids.current", base, static_cast<int>(end), own);
            if (!read_number(file, current)) current = 0;
            std::snprintf(where, where_size, "%.*s", static_cast<int>(end), own);
            return true;
        }
        while (end > 0 && own[end - 1] != '/') --end;
        if (end > 0) --end;
    }
    return false;
}

void add_pids_max(limit_text& t) {
    std::uint64_t max = 0;
    std::uint64_t current = 0;
    char where[1100];
    if (!cgroup_pids(max, current, where, sizeof where)) return;
    char item[1200];
    std::snprintf(item, sizeof item, "pids.max %" PRIu64 " (cgroup %s)", max, where);
    add(t, item);
}

#endif

}  // namespace

#ifndef _WIN32
namespace {

// The threads of every process this process's /proc shows: those of its pid
// namespace. 0 where /proc cannot be read.
std::uint64_t tasks_in_this_pid_namespace() {
    DIR* const proc = opendir("/proc");
    if (proc == nullptr) return 0;
    std::uint64_t tasks = 0;
    // Read as a trial starts, before any thread of its own.
    while (dirent const* const entry = readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        std::FILE* const f = std::fopen(path, "r");
        if (f == nullptr) continue;
        char stat[1024] = "";
        std::size_t const length = std::fread(stat, 1, sizeof stat - 1, f);
        std::fclose(f);
        stat[length] = '\0';
        // After the command's closing parenthesis: state, then 16 fields,
        // then the number of threads.
        char const* at = std::strrchr(stat, ')');
        for (int field = 0; at != nullptr && field < 18; ++field) at = std::strchr(at + 1, ' ');
        if (at != nullptr) tasks += std::strtoull(at + 1, nullptr, 10);
    }
    closedir(proc);
    return tasks;
}

}  // namespace

std::uint32_t trial_room(std::uint32_t& left) {
    std::uint64_t room = LARGEST_TRIAL;
    left = 0;
    auto take = [&room, &left](std::uint64_t size, std::uint64_t in_use) {
        std::uint64_t const largest = largest_sharing(size, in_use);
        if (largest != 0 && largest < room) {
            room = largest;
            left = static_cast<std::uint32_t>(pool_left_to_others(size));
        }
    };
    std::uint64_t max = 0;
    std::uint64_t current = 0;
    char where[1100];
    if (cgroup_pids(max, current, where, sizeof where)) take(max, current);
    // The machine's tasks: the fourth field of loadavg, "running/total".
    std::uint64_t tasks = 0;
    if (std::FILE* const f = std::fopen("/proc/loadavg", "r")) {
        char text[128] = "";
        if (std::fgets(text, sizeof text, f) != nullptr) {
            if (char const* const slash = std::strchr(text, '/'))
                tasks = std::strtoull(slash + 1, nullptr, 10);
        }
        std::fclose(f);
    }
    if (tasks != 0 && read_number("/proc/sys/kernel/threads-max", max)) take(max, tasks);
    // pid_max is the pid namespace's own, beside the tasks its /proc shows.
    if (read_number("/proc/sys/kernel/pid_max", max)) {
        if (std::uint64_t const here = tasks_in_this_pid_namespace(); here != 0) take(max, here);
    }
    return static_cast<std::uint32_t>(room);
}
#endif

void write_team_limits(failure first, char* out, std::size_t capacity) {
    limit_text t{out, capacity};
    out[0] = '\0';
#ifndef _WIN32
    add_rlimit(t, RLIMIT_NPROC, "-u", 1);
    add_pids_max(t);
    add_rlimit(t, RLIMIT_AS, "-v", 1024);
    add_rlimit(t, RLIMIT_DATA, "-d", 1024);
    if (first == failure::stack_overflow || first == failure::crashed)
        add_rlimit(t, RLIMIT_STACK, "-s", 1024);
#else
    static_cast<void>(first);
#endif
    for (char const* setting : {"KMP_STACKSIZE", "GOMP_STACKSIZE", "OMP_STACKSIZE"}) {
        // Read on the forming thread alone, once the team has failed.
        if (char const* const value = std::getenv(setting)) {  // NOLINT(concurrency-mt-unsafe)
            char item[96];
            std::snprintf(item, sizeof item, "%s=%.64s", setting, value);
            add(t, item);
        }
    }
}

void report_refusal(char const* program, trial_record const& r, bool tried, char const* why_untried) {
    char limits[320];
    write_team_limits(r.first, limits, sizeof limits);
    char line[640];
    std::uint32_t const largest = tried || r.search.failed == 0 ? r.search.formed : r.search.failed - 1;
    write_refusal({program, r, largest, tried, why_untried, limits}, line, sizeof line);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    // Not exit: other threads of the runtime may hold its locks.
    std::_Exit(1);
}
