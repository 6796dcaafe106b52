#ifndef _WIN32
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
void add_rlimit(limit_text& t, int resource, char const* option, std::uint64_t unit) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return;
    char item[64];
    std::snprintf(item, sizeof item, "ulimit %s %" PRIu64, option,
                  static_cast<std::uint64_t>(l.rlim_cur) / unit);
    add(t, item);
}

// The pids.max of the process's cgroup, or of the nearest above it with one
// set: version 2's unified hierarchy, or version 1's pids controller.
void add_pids_max(limit_text& t) {
    std::FILE* const cgroups = std::fopen("/proc/self/cgroup", "r");
    if (cgroups == nullptr) return;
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
    if (base == nullptr) return;
    // From the process's own cgroup up to the one below the root.
    for (std::size_t end = std::strlen(own); end > 1;) {
        char file[1300];
        std::snprintf(file, sizeof file, "%s%.*s/pids.max", base, static_cast<int>(end), own);
        if (std::FILE* const f = std::fopen(file, "r")) {
            char value[32] = "";
            bool const read = std::fgets(value, sizeof value, f) != nullptr;
            std::fclose(f);
            value[std::strcspn(value, "\n")] = '\0';
            if (read && std::strcmp(value, "max") != 0) {
                char item[1200];
                std::snprintf(item, sizeof item, "pids.max %s (cgroup %.*s)", value, static_cast<int>(end),
                              own);
                add(t, item);
                return;
            }
        }
        while (end > 0 && own[end - 1] != '/') --end;
        if (end > 0) --end;
    }
}

#endif

}  // namespace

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
