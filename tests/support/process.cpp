#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "proc_files.hpp"

namespace {

// CI may start the tests with standard input closed; pipes must not land on
// descriptors 0 to 2, and writes to a child that has gone must not kill us.
[[maybe_unused]] bool const process_prepared = [] {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            // A standard descriptor, so not close-on-exec as the copy is.
            int const null = open_dev_null(O_RDWR);
            if (null == fd) {
                fcntl(fd, F_SETFD, 0);
            } else {
                dup2(null, fd);
                close(null);
            }
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Names that steer the program under test or what runs it: the OpenMP
// runtimes (team size, binding, spinning, tools), libfaketime and our scripted
// clock, preloading, and Wine (prefix, debug output, overrides, where it
// writes in the home directory, a display to draw on).
constexpr std::string_view FOREIGN_PREFIXES[] = {"OMP_",     "GOMP_",          "KMP_",           "LIBOMP_",
                                                 "FAKETIME", "FAKE_REALTIME_", "LD_PRELOAD",     "WINE",
                                                 "XDG_",     "DISPLAY",        "WAYLAND_DISPLAY"};

std::string_view name_of(std::string_view variable) {
    return variable.substr(0, variable.find('='));
}

void give(posix_spawn_file_actions_t* actions, int from, int to) {
    if (from == CLOSED) {
        posix_spawn_file_actions_addclose(actions, to);
    } else {
        posix_spawn_file_actions_adddup2(actions, from, to);
    }
}

// The child's environment (see start).
std::vector<std::string> child_environment(std::vector<std::string> const& inherited,
                                           std::vector<std::string> const& own) {
    std::vector<std::string> environment;
    for (std::string const& variable : inherited) {
        std::string_view const name = name_of(variable);
        bool const foreign = std::any_of(std::begin(FOREIGN_PREFIXES), std::end(FOREIGN_PREFIXES),
                                         [&](std::string_view prefix) { return name.starts_with(prefix); });
        bool const set_by_test =
            std::any_of(own.begin(), own.end(), [&](std::string const& o) { return name_of(o) == name; });
        if (!foreign && !set_by_test) environment.push_back(variable);
    }
    environment.insert(environment.end(), own.begin(), own.end());
    return environment;
}

}  // namespace

pid_t start(Launch const& launch) {
    std::vector<std::string> args = launch.wrapper;
    for (auto const& a : launch.command) args.push_back(a);
    for (auto const& a : launch.extra_args) args.push_back(a);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> ours;
    for (char** e = environ; *e != nullptr; ++e) ours.emplace_back(*e);
    std::vector<std::string> env_strings = child_environment(ours, launch.extra_env);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // dup2 from a descriptor that is itself a target would be clobbered by
    // an earlier action; move every source out of 0..2 first.
    int in = launch.in >= 0 && launch.in <= 2 ? fcntl(launch.in, F_DUPFD_CLOEXEC, 3) : launch.in;
    int out = launch.out >= 0 && launch.out <= 2 ? fcntl(launch.out, F_DUPFD_CLOEXEC, 3) : launch.out;
    int err = launch.err >= 0 && launch.err <= 2 ? fcntl(launch.err, F_DUPFD_CLOEXEC, 3) : launch.err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    give(&actions, in, 0);
    give(&actions, out, 1);
    give(&actions, err, 2);
    // Only the three: whatever else we hold (CTest's log, our pipes) must not
    // outlive us in what the child leaves running.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short const flags = launch.detached ? POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID : POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int const rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (in != launch.in) close(in);
    if (out != launch.out) close(out);
    if (err != launch.err) close(err);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << std::generic_category().message(rc);
    return rc == 0 ? pid : -1;
}

namespace {

// What a process that will not end is doing: per thread its state and the
// kernel function it waits in, then where its standard descriptors lead.
std::string process_report(pid_t pid) {
    std::string report;
    std::string const tasks = std::to_string(pid) + "/task";
    std::error_code ignored;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + tasks, ignored)) {
        std::string const tid = task.path().filename().string();
        std::string const thread = std::string(tasks).append("/").append(tid);
        std::vector<std::string> const fields = stat_fields(thread);
        report.append("\n  thread ").append(tid).append(" ").append(fields.empty() ? "?" : fields[0]);
        report.append(" in ").append(proc_line(std::string(thread).append("/wchan")));
    }
    for (int fd = 0; fd <= 2; ++fd) {
        report.append("\n  fd ").append(std::to_string(fd)).append(" -> ").append(descriptor_target(pid, fd));
    }
    return report;
}

}  // namespace

int wait_for_exit(pid_t pid) {
    auto const deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (true) {
        int status = 0;
        pid_t const r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (std::chrono::steady_clock::now() > deadline) {
            std::string const report = process_report(pid);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end and was killed; it was:" << report;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int run_to_end(Launch const& launch) {
    pid_t const pid = start(launch);
    return pid < 0 ? -1 : wait_for_exit(pid);
}

void expect_clean_exit(int status) {
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool wait_until(std::string const& what, std::function<bool()> const& done, pid_t pid,
                std::chrono::milliseconds poll) {
    auto const deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!done()) {
        if (pid > 0 && !is_running(pid)) {
            ADD_FAILURE() << "the program ended and never " << what;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "never " << what << " within " << HANG_GUARD.count() << " s";
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

int thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    }
    return 0;
}

namespace {

// utime + stime of the process, in the kernel's units (USER_HZ).
long cpu_time(pid_t pid) {
    std::vector<std::string> const fields = stat_fields(std::to_string(pid));
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

}  // namespace

void wait_until_idle(pid_t pid) {
    constexpr int QUIET_SAMPLES = 5;
    long last = cpu_time(pid);
    int quiet = 0;
    wait_until(
        "went idle",
        [&] {
            long const now = cpu_time(pid);
            quiet = now == last ? quiet + 1 : 0;
            last = now;
            return quiet >= QUIET_SAMPLES;
        },
        pid, std::chrono::milliseconds(100));
}

void wait_until_threads(pid_t pid, int threads) {
    wait_until(
        "had " + std::to_string(threads) + " threads", [&] { return thread_count(pid) >= threads; }, pid);
}

void wait_until_reading_stdin(pid_t pid, long read_call) {
    // /proc/PID/syscall names the main thread's blocking call and its
    // arguments: the read's number, and fd 0 as "0x0".
    wait_until(
        "waited for input",
        [&] {
            std::istringstream file(proc_line(std::to_string(pid) + "/syscall"));
            std::string number;
            std::string fd;
            file >> number >> fd;
            return number == std::to_string(read_call) && fd == "0x0";
        },
        pid);
}

Pipe make_pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::generic_category().message(errno);
    return {fds[0], fds[1]};
}

int open_dev_null(int flags) {
    int const fd = open("/dev/null", flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "/dev/null: " << std::generic_category().message(errno);
    return fd;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

namespace {

// The processes other than this one that hold fd's pipe open for writing,
// one "pid command" line each: whoever keeps its end of file away.
std::string write_end_holders(int fd) {
    struct stat pipe_stat {};
    if (fstat(fd, &pipe_stat) != 0) return "";
    std::string const target = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
    std::string holders;
    for (pid_t const pid : all_processes()) {
        if (pid == getpid()) continue;
        for (int const held : descriptors(pid)) {
            if (descriptor_target(pid, held) != target) continue;
            // The write end is the one not opened read-only.
            std::ifstream fdinfo("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(held));
            std::string key;
            std::string flags = "0";
            while (fdinfo >> key >> flags && key != "flags:") {
            }
            if ((std::stoi(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY) continue;
            holders.append("\n  ").append(std::to_string(pid)).append(" ").append(command_line(pid));
            break;
        }
    }
    return holders;
}

}  // namespace

std::string read_all(int fd) {
    std::string data;
    char buffer[4096];
    auto const deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable_within(fd, 100)) continue;
        ssize_t const n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "no end of file on the program's output; its write end is held by:"
                  << write_end_holders(fd);
    return data;
}

namespace {

// A pseudo-terminal with both sides close-on-exec: the test's end (master)
// and the one the program gets as its console (slave).
struct Terminal {
    int master = -1;
    int slave = -1;
};

Terminal make_terminal() {
    Terminal t;
    EXPECT_EQ(openpty(&t.master, &t.slave, nullptr, nullptr, nullptr), 0)
        << std::generic_category().message(errno);
    fcntl(t.master, F_SETFD, FD_CLOEXEC);
    fcntl(t.slave, F_SETFD, FD_CLOEXEC);
    return t;
}

}  // namespace

TerminalRun start_on_terminal(Launch launch) {
    Terminal terminal = make_terminal();
    Pipe err = make_pipe();
    launch.in = terminal.slave;
    launch.out = terminal.slave;
    launch.err = err.write_end;
    TerminalRun run{start(launch), terminal.master, err.read_end};
    close_fd(terminal.slave);
    close_fd(err.write_end);
    return run;
}

std::string read_until(int fd, std::function<bool(std::string const&)> const& complete) {
    std::string data;
    bool ended = false;
    wait_until("showed what the test waits for", [&] {
        while (!ended && !complete(data) && readable_within(fd, 0)) {
            char buffer[256];
            ssize_t const n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = true;
            } else {
                data.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return ended || complete(data);
    });
    EXPECT_TRUE(complete(data)) << "the output ended before what the test waits for: [" << data << "]";
    return data;
}

Result run_with_input(Launch launch) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    launch.out = out.write_end;
    launch.err = err.write_end;
    pid_t const pid = start(launch);
    close_fd(out.write_end);
    close_fd(err.write_end);
    Result result;
    if (pid < 0) return result;
    // The two pipes are read in turn; the program writes one short line to
    // one of them, far below a pipe's capacity, so neither can block it.
    result.status = wait_for_exit(pid);
    result.out = read_all(out.read_end);
    result.err = read_all(err.read_end);
    close_fd(out.read_end);
    close_fd(err.read_end);
    return result;
}
