// The resources of a thread team as Linux reports them, read from /proc,
// /sys and the process's limits into fixed buffers: nothing is allocated, as
// nothing of the program's own is. What the files say is parsed by proc_text.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cgroup_pids.hpp"
#include "line_reader.hpp"
#include "proc_number.hpp"
#include "proc_text.hpp"
#include "stack_reservation.hpp"
#include "team_resources.hpp"

namespace {

std::uint64_t soft_limit(int resource) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return UNLIMITED;
    return l.rlim_cur;
}

// Threads in the whole system: the total of /proc/loadavg's "running/total".
std::uint64_t threads_in_system() {
    std::uint64_t total = 0;
    each_line("/proc/loadavg", [&](char const* text, bool) { total = loadavg_threads(text).value_or(0); });
    return total;
}

// One field of this process's /proc/self/status; nullopt where absent.
std::optional<std::uint64_t> own_status(char const* field, int base) {
    std::optional<std::uint64_t> value;
    each_line("/proc/self/status", [&](char const* text, bool) {
        if (std::optional<std::uint64_t> const v = status_value(text, field, base)) value = v;
    });
    return value;
}

// The tasks (threads) of every process whose real user is uid: what the
// kernel counts against RLIMIT_NPROC. /proc is listed with getdents64 into a
// fixed buffer, since opendir allocates; a static one, off a stack that may
// be small (each_line's).
std::uint64_t tasks_of_user(std::uint64_t uid) {
    int const fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t tasks = 0;
    alignas(dirent64) static char entries[8192];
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
            std::optional<std::uint64_t> owner;
            std::uint64_t threads = 0;
            each_line(file, [&](char const* text, bool) {
                if (std::optional<std::uint64_t> const v = status_value(text, "Uid:", 10)) owner = v;
                if (std::optional<std::uint64_t> const v = status_value(text, "Threads:", 10)) threads = *v;
            });
            if (owner == uid) tasks += threads;
        }
    }
    close(fd);
    return tasks;
}

// Whether this process's namespace of the given kind (/proc/self/ns/user,
// /proc/self/ns/pid) is the kernel's initial one; false where it cannot be
// told.
bool in_initial_namespace(char const* path, std::uint64_t initial) {
    struct stat ns {};
    return stat(path, &ns) == 0 && static_cast<std::uint64_t>(ns.st_ino) == initial;
}

// What RLIMIT_NPROC leaves (nproc_room): the real user's tasks are counted
// only where the limit binds at all.
std::uint64_t threads_left_by_nproc() {
    std::uint64_t const limit = soft_limit(RLIMIT_NPROC);
    bool const initial = in_initial_namespace("/proc/self/ns/user", INITIAL_USER_NAMESPACE);
    std::uint64_t const capabilities = own_status("CapEff:", 16).value_or(0);
    bool const counted =
        limit != UNLIMITED && initial && getuid() != 0 && !capabilities_pass_nproc(capabilities);
    return nproc_room(limit, initial, getuid(), capabilities, counted ? tasks_of_user(getuid()) : 0);
}

// The address space a process of this build has: x86-64's 128 TiB, AArch64's
// 256 TiB (48-bit addresses), a 32-bit process's by the kernel it runs on and
// its personality.
std::uint64_t address_space() {
    if (sizeof(void*) == 8) {
#if defined(__aarch64__)
        return std::uint64_t{1} << 48;
#else
        return std::uint64_t{1} << 47;
#endif
    }
    int const persona = personality(0xffffffff);
    bool const limit_3gb = persona != -1 && (persona & ADDR_LIMIT_3GB) != 0;
    // PER_LINUX32 makes uname say i686 under a 64-bit kernel; outside it
    // uname says what the kernel is. Set back at once, while no other thread runs.
    bool const linux32 = persona != -1 && (persona & PER_MASK) == PER_LINUX32;
    if (linux32) personality(static_cast<unsigned long>((persona & ~PER_MASK) | PER_LINUX));
    utsname system{};
    bool const named = uname(&system) == 0;
    if (linux32) personality(static_cast<unsigned long>(persona));
    return address_space_32_bit(named ? system.machine : "", limit_3gb);
}

}  // namespace

void try_thread_stacks(team_resources* r, std::uint64_t wanted, std::uint64_t most) {
    if (sizeof(void*) == 8) return;  // 128 TiB or more: the free bytes tell
    long const page = sysconf(_SC_PAGESIZE);
    // The C library maps each stack with its guard page below it, as one.
    std::uint64_t const guard = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    r->stacks_reserved =
        stacks_that_reserve(wanted, most, r->thread_stack_bytes + guard, r->thread_stack_growth, nullptr, 0);
    r->stacks_tried = true;
}

team_resources current_team_resources(std::optional<std::uint64_t> stack_bytes, std::uint64_t stack_growth,
                                      std::uintptr_t fork_position) {
    team_resources r = UNLIMITED_RESOURCES;

    // Every thread takes a process id, and each of these limits counts it: the
    // system's threads-max and the ids below pid_max, less the threads that
    // run now; every cgroup's pids.max above this process; and RLIMIT_NPROC
    // against the real user's tasks.
    std::uint64_t const running = threads_in_system();
    r.threads_max_left = left_of(number_in("/proc/sys/kernel/threads-max").value_or(UNLIMITED), running);
    // A pid namespace other than the initial one has its own ids and, on
    // newer kernels, its own pid_max, against threads the system's count
    // does not tell apart: not counted there.
    if (in_initial_namespace("/proc/self/ns/pid", INITIAL_PID_NAMESPACE)) {
        r.pid_max_left =
            left_of(usable_pids(number_in("/proc/sys/kernel/pid_max").value_or(UNLIMITED)), running);
    }
    cgroup_room const cgroup = cgroup_pids_room("");
    r.cgroup_pids_left = cgroup.left;
    static_assert(sizeof r.cgroup == sizeof cgroup.cgroup);
    std::memcpy(r.cgroup, cgroup.cgroup, sizeof r.cgroup);
    r.nproc_left = threads_left_by_nproc();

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
    r.mappings_left = left_of(number_in("/proc/sys/vm/max_map_count").value_or(UNLIMITED), mappings);
    r.address_space_left = std::min(left_of(address_space(), mapped), left_of(soft_limit(RLIMIT_AS), mapped));
    // What RLIMIT_DATA counts in use: VmData, the private writable mappings.
    std::uint64_t const data_limit = soft_limit(RLIMIT_DATA);
    if (data_limit != UNLIMITED)
        r.data_left = left_of(data_limit, own_status("VmData:", 10).value_or(0) * 1024);

    // What each new thread reserves: what the runtime asks, or the C
    // library's default for new threads.
    pthread_attr_t attr;
    std::size_t system_default = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &system_default);
        pthread_attr_destroy(&attr);
    }
    long const page = sysconf(_SC_PAGESIZE);
    r.thread_stack_bytes =
        posix_thread_reserve(stack_bytes, system_default, page > 0 ? static_cast<std::uint64_t>(page) : 4096);
    r.thread_stack_growth = stack_growth;

    // The main thread's stack grows to RLIMIT_STACK from its top.
    std::uint64_t const used = stack_top > fork_position ? stack_top - fork_position : 0;
    r.forking_stack_left = left_of(soft_limit(RLIMIT_STACK), used);
    return r;
}
