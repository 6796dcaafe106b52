// The resources of a thread team as Linux reports them, read from /proc and
// the process's limits into fixed buffers: nothing is allocated.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "team_resources.hpp"

namespace {

constexpr std::uint64_t UNLIMITED = UINT64_MAX;

std::uint64_t smallest(std::uint64_t a, std::uint64_t b) {
    return a < b ? a : b;
}

std::uint64_t less(std::uint64_t limit, std::uint64_t used) {
    return limit == UNLIMITED ? UNLIMITED : (limit > used ? limit - used : 0);
}

// Calls line(text) for each line of a file, read in pieces; false if the file
// cannot be read. Lines longer than the buffer are cut.
template <typename F>
bool each_line(char const* path, F&& line) {
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    std::size_t held = 0;
    while (true) {
        ssize_t const got = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buffer[i] == '\n') {
                buffer[i] = '\0';
                line(buffer + start);
                start = i + 1;
            }
        }
        if (start == 0 && held == sizeof buffer - 1) start = held;  // a line too long: dropped
        std::memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    if (held > 0) {
        buffer[held] = '\0';
        line(buffer);
    }
    close(fd);
    return true;
}

// The first number in a file, or UNLIMITED ("max", or no such file).
std::uint64_t number_in(char const* path) {
    std::uint64_t value = UNLIMITED;
    bool first = true;
    each_line(path, [&](char const* text) {
        if (!first) return;
        first = false;
        char* end = nullptr;
        unsigned long long const n = std::strtoull(text, &end, 10);
        if (end != text) value = n;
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
    each_line("/proc/loadavg", [&](char const* text) {
        char const* slash = std::strchr(text, '/');
        if (slash != nullptr) total = std::strtoull(slash + 1, nullptr, 10);
    });
    return total;
}

// What the process's cgroup (version 2) still allows of pids.max.
std::uint64_t threads_left_in_cgroup() {
    char path[600] = "";
    each_line("/proc/self/cgroup", [&](char const* text) {
        if (std::strncmp(text, "0::", 3) != 0) return;
        // A path too long for the buffer is no cgroup's: no limit is read.
        int const length = std::snprintf(path, sizeof path, "/sys/fs/cgroup%s", text + 3);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) path[0] = '\0';
    });
    if (path[0] == '\0') return UNLIMITED;
    char file[sizeof path + 16];
    static_cast<void>(std::snprintf(file, sizeof file, "%s/pids.max", path));
    std::uint64_t const most = number_in(file);
    static_cast<void>(std::snprintf(file, sizeof file, "%s/pids.current", path));
    std::uint64_t const now = number_in(file);
    return less(most, now == UNLIMITED ? 0 : now);
}

}  // namespace

team_resources current_team_resources() {
    team_resources r{UNLIMITED, UNLIMITED, UNLIMITED, 0, UNLIMITED};

    // Every thread takes a process id: the system's threads-max and pid_max,
    // less the threads that run now; the cgroup's pids.max; and, for a user
    // other than root, RLIMIT_NPROC.
    std::uint64_t const system_threads =
        smallest(number_in("/proc/sys/kernel/threads-max"), number_in("/proc/sys/kernel/pid_max"));
    r.threads_left = smallest(less(system_threads, threads_in_system()), threads_left_in_cgroup());
    if (geteuid() != 0) r.threads_left = smallest(r.threads_left, soft_limit(RLIMIT_NPROC));

    // The mappings and address space in use, and where this thread's stack ends.
    std::uint64_t mappings = 0;
    std::uint64_t mapped = 0;
    std::uint64_t stack_top = 0;
    each_line("/proc/self/maps", [&](char const* text) {
        char* end = nullptr;
        std::uint64_t const from = std::strtoull(text, &end, 16);
        std::uint64_t const to = *end == '-' ? std::strtoull(end + 1, nullptr, 16) : from;
        mappings += 1;
        mapped += to - from;
        if (std::strstr(text, "[stack]") != nullptr) stack_top = to;
    });
    r.mappings_left = less(number_in("/proc/sys/vm/max_map_count"), mappings);
    // i386 programs have 4 GiB of address space; x86-64's and AArch64's 128 TiB.
    std::uint64_t const address_space = sizeof(void*) == 4 ? std::uint64_t{1} << 32 : std::uint64_t{1} << 47;
    r.address_space_left = smallest(less(address_space, mapped), less(soft_limit(RLIMIT_AS), mapped));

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
    r.forking_stack_left = less(soft_limit(RLIMIT_STACK), used);
    return r;
}
