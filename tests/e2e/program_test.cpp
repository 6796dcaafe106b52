#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "proc_files.hpp"
#include "process.hpp"
#include "program_launch.hpp"
#include "refusal_text.hpp"
#include "result_line.hpp"

namespace {

int open_file(char const* path, int flags) {
    int const fd = open(path, flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

// A temporary file holding data, open for reading at offset 0.
int file_with(std::string const& data) {
    char path[] = "/tmp/parsum-input-XXXXXX";
    int const fd = mkostemp(path, O_CLOEXEC);
    EXPECT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// --- standard input: whatever it is, the line comes out and the exit is 0 ---

enum class Input { EmptyPipe, OneCharacterPipe, DevNull, Closed, File, NonBlockingEmptyPipe, Directory };

struct InputCase {
    const char* what;
    Input input;
};

PRINT_CASE_AS_WHAT(InputCase)

class WithInput : public testing::TestWithParam<InputCase> {};

TEST_P(WithInput, PrintsTheLineAndExitsZero) {
    Launch launch = program_launch();
    Pipe in{};
    switch (GetParam().input) {
        case Input::EmptyPipe:
        case Input::OneCharacterPipe:
            in = make_pipe();
            if (GetParam().input == Input::OneCharacterPipe) {
                ASSERT_EQ(write(in.write_end, "x", 1), 1);
            }
            close_fd(in.write_end);
            launch.in = in.read_end;
            break;
        case Input::DevNull: launch.in = in.read_end = open_dev_null(O_RDONLY); break;
        case Input::Closed: launch.in = CLOSED; break;
        case Input::File: launch.in = in.read_end = file_with("typed ahead\n"); break;
        // A read that fails at once, again and again, and never ends the
        // input: EAGAIN while the writer stays, EISDIR. A wait that retried
        // would spin for ever.
        case Input::NonBlockingEmptyPipe:
            in = make_pipe();
            ASSERT_EQ(fcntl(in.read_end, F_SETFL, fcntl(in.read_end, F_GETFL) | O_NONBLOCK), 0);
            launch.in = in.read_end;
            break;
        case Input::Directory: launch.in = in.read_end = open_file("/", O_RDONLY | O_DIRECTORY); break;
    }
    Result const r = run_with_input(launch);
    close_fd(in.read_end);
    close_fd(in.write_end);
    expect_clean_result(r);
}

INSTANTIATE_TEST_SUITE_P(Program, WithInput,
                         testing::Values(InputCase{"empty pipe", Input::EmptyPipe},
                                         InputCase{"one character", Input::OneCharacterPipe},
                                         InputCase{"dev null", Input::DevNull},
                                         InputCase{"closed", Input::Closed}, InputCase{"file", Input::File},
                                         InputCase{"non-blocking empty pipe", Input::NonBlockingEmptyPipe},
                                         InputCase{"directory", Input::Directory}),
                         case_name<InputCase>);

class WithArguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(WithArguments, AreIgnored) {
    Launch launch = program_launch();
    launch.extra_args = GetParam();
    launch.in = open_dev_null(O_RDONLY);
    Result const r = run_with_input(launch);
    close_fd(launch.in);
    expect_clean_result(r);
}

INSTANTIATE_TEST_SUITE_P(Program, WithArguments,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"-v", "--version", "1", "2", "3"},
                                         std::vector<std::string>{"", "%s%n%d", "a b\tc"}));

// --- standard output that cannot take the line: no message, exit 0 ---

enum class Output { Closed, DevFull, PipeWithoutReader };

class WithBrokenOutput : public testing::TestWithParam<Output> {};

TEST_P(WithBrokenOutput, LosesTheLineSilentlyAndExitsZero) {
    Launch launch = program_launch();
    launch.in = open_dev_null(O_RDONLY);
    Pipe out{};
    switch (GetParam()) {
        case Output::Closed: launch.out = CLOSED; break;
        case Output::DevFull: launch.out = out.write_end = open_file("/dev/full", O_WRONLY); break;
        case Output::PipeWithoutReader:
            out = make_pipe();
            close_fd(out.read_end);
            launch.out = out.write_end;
            break;
    }
    Pipe err = make_pipe();
    launch.err = err.write_end;
    pid_t const pid = start(launch);
    close_fd(out.write_end);
    close_fd(err.write_end);
    close_fd(launch.in);
    ASSERT_GT(pid, 0);
    int const status = wait_for_exit(pid);
    expect_clean_exit(status);
    EXPECT_EQ(read_all(err.read_end), "");
    close_fd(err.read_end);
}

std::string output_name(const testing::TestParamInfo<Output>& info) {
    switch (info.param) {
        case Output::Closed: return "closed";
        case Output::DevFull: return "dev_full";
        case Output::PipeWithoutReader: return "pipe_without_reader";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Program, WithBrokenOutput,
                         testing::Values(Output::Closed, Output::DevFull, Output::PipeWithoutReader),
                         output_name);

// --- output to a pipe is held until the wait is over ---

TEST(Program, HoldsOutputToAPipeUntilACharacterArrives) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Launch launch = program_launch();
    launch.in = in.read_end;
    launch.out = out.write_end;
    pid_t const pid = start(launch);
    close_fd(in.read_end);
    close_fd(out.write_end);
    ASSERT_GT(pid, 0);

    wait_until_reading_stdin(pid, PROGRAM_READ_CALL);
    // Blocked in its read: anything it had written would be in the pipe now.
    EXPECT_FALSE(readable_within(out.read_end, 0)) << "output was not held";
    EXPECT_TRUE(is_running(pid));

    ASSERT_EQ(write(in.write_end, "\n", 1), 1);
    expect_clean_exit(wait_for_exit(pid));
    EXPECT_TRUE(is_result_line(read_all(out.read_end)));
    close_fd(in.write_end);
    close_fd(out.read_end);
}

// --- a character device gets the line before the wait, a file only at exit ---

struct DestinationCase {
    const char* what;
    const char* path;
    bool shown_before_the_wait;
};

PRINT_CASE_AS_WHAT(DestinationCase)

class WithOutputTo : public testing::TestWithParam<DestinationCase> {};

// Whatever the program has written is counted by the kernel; while it is
// blocked in its read, that count says whether the line went out before.
TEST_P(WithOutputTo, WritesTheLineBeforeTheWaitOnlyToACharacterDevice) {
    DestinationCase const c = GetParam();
    char file_path[] = "/tmp/parsum-output-XXXXXX";
    int const out = c.path != nullptr ? open_file(c.path, O_WRONLY) : mkostemp(file_path, O_CLOEXEC);
    if (c.path == nullptr) unlink(file_path);
    Pipe in = make_pipe();
    Launch launch = program_launch();
    launch.in = in.read_end;
    launch.out = out;
    pid_t const pid = start(launch);
    close_fd(in.read_end);
    ASSERT_GT(pid, 0);
    wait_until_reading_stdin(pid, PROGRAM_READ_CALL);
    long long const written = characters_written(pid);
    if (c.shown_before_the_wait) {
        EXPECT_GT(written, 0) << "nothing written before the wait";
    } else {
        struct stat file {};
        ASSERT_EQ(fstat(out, &file), 0);
        EXPECT_EQ(file.st_size, 0) << "the line reached the file before the wait";
        // qemu-user writes copies of the /proc files the program reads, so
        // only a native run shows that it wrote nothing at all.
        if (!PARSUM_IS_EMULATED) {
            EXPECT_EQ(written, 0) << written << " bytes written before the wait";
        }
    }
    ASSERT_EQ(write(in.write_end, "\n", 1), 1);
    expect_clean_exit(wait_for_exit(pid));
    close_fd(in.write_end);
    if (c.path == nullptr) {
        lseek(out, 0, SEEK_SET);
        EXPECT_TRUE(is_result_line(read_all(out)));
    }
    close(out);
}

INSTANTIATE_TEST_SUITE_P(Program, WithOutputTo,
                         testing::Values(DestinationCase{"character device", "/dev/null", true},
                                         DestinationCase{"file", nullptr, false}),
                         case_name<DestinationCase>);

// --- the team is the OpenMP runtime's default, sized by OMP_NUM_THREADS ---

// Threads of a run waiting for input with the given OMP_NUM_THREADS (the
// runtime keeps the team's threads until the process ends); the run's line
// is checked too, so every team size is seen to give the full total.
int threads_while_waiting(int team_size) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Launch launch = program_launch();
    launch.extra_env = {"OMP_NUM_THREADS=" + std::to_string(team_size)};
    launch.in = in.read_end;
    launch.out = out.write_end;
    pid_t const pid = start(launch);
    close_fd(in.read_end);
    close_fd(out.write_end);
    if (pid < 0) return -1;
    wait_until_reading_stdin(pid, PROGRAM_READ_CALL);
    int const threads = thread_count(pid);
    EXPECT_EQ(write(in.write_end, "\n", 1), 1);
    expect_clean_exit(wait_for_exit(pid));
    std::string const line = read_all(out.read_end);
    EXPECT_TRUE(is_result_line(line)) << "OMP_NUM_THREADS=" << team_size << ": [" << line << "]";
    close_fd(in.write_end);
    close_fd(out.read_end);
    return threads;
}

TEST(Program, TeamSizeFollowsOmpNumThreads) {
    int const alone = threads_while_waiting(1);
    int const more_than_processors = static_cast<int>(std::thread::hardware_concurrency()) + 3;
    for (int team : {2, 3, 7, more_than_processors}) {
        EXPECT_EQ(threads_while_waiting(team) - alone, team - 1) << "OMP_NUM_THREADS=" << team;
    }
}

// --- a team the system cannot form: one line on standard error, status 1 ---

// Where a row shows what it tests: anywhere, on i386 alone (its address
// space), or with one runtime's reading of the settings.
enum class Only { ANYWHERE, I386, GNU, LLVM };

struct TeamCase {
    const char* what;
    int team;
    std::vector<std::string> limits;    // prlimit's options, the limits this row sets itself
    std::vector<std::string> settings;  // the runtime's, such as OMP_STACKSIZE
    bool forms;
    const char* reason;  // what the refusal must name; null for whatever binds on this host
    Only only = Only::ANYWHERE;
    std::vector<std::string> wrapper = {};  // what runs the program, such as setarch
    const char* runtime_says = "";          // the runtime's own word on its settings, on standard error
                                            // (before the refusal, where the team is refused)
};

PRINT_CASE_AS_WHAT(TeamCase)

class WithTeamOf : public testing::TestWithParam<TeamCase> {};

// The refusal: one line on standard error, naming the size and the reason,
// status 1, nothing on standard output.
void expect_refusal(Result const& r, int team, char const* reason) {
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.out, "");
    std::string const start = std::string(PARSUM_IS_32BIT ? "parsum32" : "parsum64") + ": a team of " +
                              std::to_string(team) + " threads cannot be formed: ";
    EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << r.err;
    if (reason != nullptr) {
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("; the largest that can is "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.err;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// Whether a refusal names a limit the whole system shares.
bool binds_the_whole_system(std::string const& refusal) {
    for (char const* shared : {"kernel.threads-max", "kernel.pid_max", "vm.max_map_count"}) {
        if (refusal.find(shared) != std::string::npos) return true;
    }
    return false;
}

// The refusal is exact: the largest team it names forms, one more is
// refused and names the same largest, and that one does not form without
// the bound either. run(team, program) runs a team as the refusal's run did,
// from the program given, where every run finds the same stack and mappings;
// refusal takes off what the runtime says before it.
template <typename Run, typename Refusal>
void expect_largest_named_is_exact(std::uint64_t largest, Run const& run, Refusal const& refusal) {
    ASSERT_NE(largest, 0u);
    Result const at_largest = run(largest, BOUNDED_PROGRAM_PATH);
    ASSERT_TRUE(WIFEXITED(at_largest.status))
        << largest << " threads ended by signal " << WTERMSIG(at_largest.status);
    EXPECT_EQ(WEXITSTATUS(at_largest.status), 0) << largest << " threads: " << at_largest.err;
    EXPECT_TRUE(is_result_line(at_largest.out)) << largest << " threads: [" << at_largest.out << "]";
    Result const beyond = run(largest + 1, BOUNDED_PROGRAM_PATH);
    ASSERT_TRUE(WIFEXITED(beyond.status)) << "ended by signal " << WTERMSIG(beyond.status);
    Result const refused = refusal(beyond);
    expect_refusal(refused, static_cast<int>(largest + 1), nullptr);
    EXPECT_EQ(largest_named(refused.err), largest) << refused.err;
    Result const beyond_unbound = run(largest + 1, UNBOUND_PROGRAM_PATH);
    EXPECT_FALSE(WIFEXITED(beyond_unbound.status) && WEXITSTATUS(beyond_unbound.status) == 0)
        << largest + 1 << " threads form without the bound: [" << beyond_unbound.out << "]";
}

// Either the run as usual or, before any work, the refusal that names the
// size and the limit; never the runtime's failure or crash inside the fork.
// Each row sets the limit that binds itself, so that no row depends on this
// host's own. Under a 512 KiB stack the runtime's team start crashes GCC's
// 64-bit runtime from about 4000 members (fewer where the CPU's vector
// registers are wider): 2500 are formed, 6000 refused.
TEST_P(WithTeamOf, FormsItOrSaysWhyNot) {
    TeamCase const c = GetParam();
    if (c.only == Only::I386 && !PARSUM_IS_32BIT)
        GTEST_SKIP() << "the 64-bit address space holds these stacks";
    if (c.only == Only::GNU && PARSUM_RUNTIME_IS_LLVM) GTEST_SKIP() << "GCC's runtime reads these settings";
    if (c.only == Only::LLVM && !PARSUM_RUNTIME_IS_LLVM)
        GTEST_SKIP() << "LLVM's runtime reads these settings";
    if (!c.wrapper.empty() && PARSUM_IS_EMULATED) GTEST_SKIP() << "the wrapper would run the emulator";
    if (!c.limits.empty() && PARSUM_IS_EMULATED) GTEST_SKIP() << "the limit would bind the emulator";
#if defined(__SANITIZE_ADDRESS__)
    for (std::string const& limit : c.limits) {
        if (limit.rfind("--as=", 0) == 0 || limit.rfind("--data=", 0) == 0)
            GTEST_SKIP() << "AddressSanitizer reserves more address space than that";
        if (limit.rfind("--stack=", 0) == 0 && limit.size() <= std::string("--stack=99999").size())
            GTEST_SKIP() << "AddressSanitizer's own start needs more stack than that";
        if (limit == "--stack=unlimited" && PARSUM_IS_32BIT)
            GTEST_SKIP() << "AddressSanitizer's shadow does not fit i386's legacy layout";
    }
    for (std::string const& word : c.wrapper) {
        if (word == "-L") GTEST_SKIP() << "AddressSanitizer's shadow does not fit i386's legacy layout";
    }
    // Its shadow takes an eighth of i386's address space, more than 450 stacks
    // of 8 MiB leave.
    if (c.only == Only::I386 && c.forms && c.team > 100)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than that";
#endif
    // fixed: without address-space randomisation, the program run from a
    // path as long as the one without the bound and the team's size written
    // in one width, so that every run, with the bound or without, finds the
    // same stack and mappings and the bound the same figures.
    auto run_team = [&c](std::uint64_t team, bool fixed, char const* program = PARSUM_PROGRAM_PATH) {
        Launch launch = program_launch();
        launch.command.back() = program;
        launch.extra_env = {fixed ? team_size_in_one_width(team) : "OMP_NUM_THREADS=" + std::to_string(team)};
        launch.extra_env.insert(launch.extra_env.end(), c.settings.begin(), c.settings.end());
        if (!c.limits.empty()) {
            launch.wrapper = {"prlimit"};
            launch.wrapper.insert(launch.wrapper.end(), c.limits.begin(), c.limits.end());
        }
        std::vector<std::string> wrapper = c.wrapper;
        if (fixed && !wrapper.empty() && wrapper[0] == "setarch") {
            wrapper.insert(wrapper.begin() + 2, "-R");  // its own personality would drop an outer one's
        } else if (fixed) {
            wrapper.insert(wrapper.begin(), {"setarch", "-R"});
        }
        launch.wrapper.insert(launch.wrapper.end(), wrapper.begin(), wrapper.end());
        launch.in = CLOSED;
        return run_with_input(launch);
    };
    // A refusal as the line alone, after the runtime's own word, which
    // comes first.
    auto refusal = [&c](Result r) {
        std::string const said = c.runtime_says;
        EXPECT_EQ(r.err.compare(0, said.size(), said), 0) << r.err;
        r.err.erase(0, said.size());
        return r;
    };
    Result const r = run_team(static_cast<std::uint64_t>(c.team), false);
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    if (c.forms) {
        expect_clean_exit(r.status);
        EXPECT_TRUE(is_result_line(r.out)) << "[" << r.out << "]";
        EXPECT_EQ(r.err, c.runtime_says);
        return;
    }
    expect_refusal(refusal(r), c.team, c.reason);
    // The refusal is never wrong: the largest team it names forms, one more
    // is refused, and that one does not form without the bound either. Only
    // where the limit is the process's own: one the whole system shares
    // moves with what else runs beside the test, and the runtime would take
    // all of it.
    if (binds_the_whole_system(r.err)) return;
    Result const unbound = run_team(static_cast<std::uint64_t>(c.team), false, UNBOUND_PROGRAM_PATH);
    EXPECT_FALSE(WIFEXITED(unbound.status) && WEXITSTATUS(unbound.status) == 0)
        << "the team the bound refuses forms without it: [" << unbound.out << "]";
    // LLVM's workers each make a malloc arena of their own, which takes
    // address space the bound does not count: under RLIMIT_AS its largest
    // team is an upper bound only.
    for (std::string const& limit : c.limits) {
        if (PARSUM_RUNTIME_IS_LLVM && limit.rfind("--as=", 0) == 0) return;
    }
    // AddressSanitizer too takes address space a thread at a time, which
    // i386's few gigabytes do not hold beside as many stacks as they hold
    // alone, or as many of the default stacks as the forking stack allows.
    if (UNDER_ADDRESS_SANITIZER && PARSUM_IS_32BIT &&
        (r.err.find("address space") != std::string::npos ||
         (c.settings.empty() && r.err.find("stack left to the thread") != std::string::npos)))
        return;
    Result const fixed = refusal(run_team(static_cast<std::uint64_t>(c.team), true, BOUNDED_PROGRAM_PATH));
    std::uint64_t const largest = largest_named(fixed.err);
    ASSERT_NE(largest, 0u) << fixed.err;
    expect_largest_named_is_exact(
        largest,
        [&run_team](std::uint64_t team, char const* program) { return run_team(team, true, program); },
        refusal);
}

std::string const STACK_512_KIB = "--stack=524288";
std::string const ADDRESS_SPACE_2_GIB = "--as=2147483648";

INSTANTIATE_TEST_SUITE_P(
    Program, WithTeamOf,
    testing::Values(
        // Beyond what any system allows, whichever limit binds first.
        TeamCase{"a million", 1000000, {}, {}, false, nullptr, Only::ANYWHERE},
        TeamCase{"2500 on 512 KiB of stack", 2500, {STACK_512_KIB}, {}, true, nullptr, Only::ANYWHERE},
        // GCC's team start takes 128 bytes a member of the forking stack (80
        // on i386, where about 6500 form), LLVM's none.
        // (i386's address space holds about 8000 stacks of 512 KiB.)
        TeamCase{"8000 on 512 KiB of stack",
                 8000,
                 {STACK_512_KIB},
                 {},
                 false,
                 "KiB of stack left to the thread that forms it",
                 Only::GNU},
        // The same with stacks small enough for i386 to hold them: about
        // 1600 form there, 970 on x86-64.
        TeamCase{"2000 small stacks on 128 KiB of stack",
                 2000,
                 {"--stack=131072"},
                 {"OMP_STACKSIZE=64K"},
                 false,
                 "KiB of stack left to the thread that forms it",
                 Only::GNU},
        TeamCase{"6000 on 512 KiB of stack for LLVM", 6000, {STACK_512_KIB}, {}, true, nullptr, Only::LLVM},
        // The bound's own reading needs no more stack than the program does:
        // 20 KiB is the least on which every run of it formed one thread
        // without the bound, beside an environment of a shell's size (at 16
        // KiB some crashed in the runtime's own start, bound or not).
        TeamCase{"1 on 20 KiB of stack", 1, {"--stack=20480"}, {}, true, nullptr, Only::ANYWHERE},
        TeamCase{"1 on 24 KiB of stack", 1, {"--stack=24576"}, {}, true, nullptr, Only::ANYWHERE},
        TeamCase{"1 on 28 KiB of stack", 1, {"--stack=28672"}, {}, true, nullptr, Only::ANYWHERE},
        // Thread stacks count against RLIMIT_DATA: 100 MiB hold 12 of 8 MiB
        // beside the program's own data.
        TeamCase{"8 threads on 100 MiB of data", 8, {"--data=104857600"}, {}, true, nullptr, Only::ANYWHERE},
        TeamCase{"15 threads on 100 MiB of data",
                 15,
                 {"--data=104857600"},
                 {},
                 false,
                 "(RLIMIT_DATA, ulimit -d), which thread stacks count against, leaves room for",
                 Only::ANYWHERE},
        // No active level: the calling thread runs the region alone, however
        // many threads are asked for.
        TeamCase{"a million at no active level",
                 1000000,
                 {},
                 {"OMP_MAX_ACTIVE_LEVELS=0"},
                 true,
                 nullptr,
                 Only::ANYWHERE},
        // The runtime's threads take OMP_STACKSIZE's stacks, not the system's
        // default (LLVM's 1024 bytes more each: 262148 KiB).
        TeamCase{"4 stacks of 256 MiB in 2 GiB",
                 4,
                 {ADDRESS_SPACE_2_GIB},
                 {"OMP_STACKSIZE=256M"},
                 true,
                 nullptr,
                 Only::ANYWHERE},
        TeamCase{"15 stacks of 256 MiB in 2 GiB",
                 15,
                 {ADDRESS_SPACE_2_GIB},
                 {"OMP_STACKSIZE=256M"},
                 false,
                 "14 thread stacks of 26214",
                 Only::ANYWHERE},
        TeamCase{"15 stacks of GOMP_STACKSIZE in 2 GiB",
                 15,
                 {ADDRESS_SPACE_2_GIB},
                 {"GOMP_STACKSIZE=262144"},
                 false,
                 "14 thread stacks of 26214",
                 Only::ANYWHERE},
        // The i386 address space alone: 4 GiB, or 3 under a 32-bit kernel.
        TeamCase{"3 stacks of 1 GiB on i386", 3, {}, {"OMP_STACKSIZE=1G"}, true, nullptr, Only::I386},
        TeamCase{"15 stacks of 1 GiB on i386",
                 15,
                 {},
                 {"OMP_STACKSIZE=1G"},
                 false,
                 "14 thread stacks of 1048576 KiB ",
                 Only::I386},
        // GCC's runtime reads a sign and spaces of any kind (isspace) around
        // the value, as strtoul does, and takes a setting of 0 as one below
        // its least: its default, and GOMP_STACKSIZE never read.
        TeamCase{"80 stacks of +64M on i386",
                 80,
                 {},
                 {"OMP_STACKSIZE=+64M"},
                 false,
                 "79 thread stacks of 65536 KiB ",
                 Only::I386},
        TeamCase{"80 stacks of 64M and a carriage return on i386",
                 80,
                 {},
                 {"OMP_STACKSIZE=64M\r"},
                 false,
                 "79 thread stacks of 65536 KiB ",
                 Only::I386},
        TeamCase{"15 stacks of 0 beside GOMP_STACKSIZE 1G on i386",
                 15,
                 {},
                 {"OMP_STACKSIZE=0", "GOMP_STACKSIZE=1G"},
                 true,
                 nullptr,
                 Only::I386,
                 {},
                 "\nlibgomp: Stack size less than minimum of 16k\n"},
        // The address space of i386 is the kernel's: 4 GiB under a 64-bit one
        // whatever uname says under setarch, 3 with ADDR_LIMIT_3GB.
        TeamCase{
            "450 threads under setarch i686", 450, {}, {}, true, nullptr, Only::I386, {"setarch", "i686"}},
        TeamCase{"450 threads under setarch -3",
                 450,
                 {},
                 {},
                 false,
                 "449 thread stacks of 8192 KiB ",
                 Only::I386,
                 {"setarch", "x86_64", "-3"}},
        // Free bytes are not stacks that fit: i386's legacy layout leaves
        // space below the program that the kernel's allocator does not use,
        // and large stacks need gaps as large. The stacks are tried.
        TeamCase{"508 threads in the legacy layout",
                 508,
                 {},
                 {},
                 false,
                 "507 thread stacks of 8192 KiB do not fit in the address space left",
                 Only::I386,
                 {"setarch", "i686", "-L"}},
        TeamCase{"1983 threads on an unlimited stack",
                 1983,
                 {"--stack=unlimited"},
                 {},
                 false,
                 "1982 thread stacks of 2048 KiB do not fit in the address space left",
                 Only::I386},
        TeamCase{"3 stacks of 1500M on i386",
                 3,
                 {},
                 {"OMP_STACKSIZE=1500M"},
                 false,
                 "2 thread stacks of 1536000 KiB do not fit",
                 Only::I386},
        TeamCase{"4 stacks of 1300M on i386",
                 4,
                 {},
                 {"OMP_STACKSIZE=1300M"},
                 false,
                 "3 thread stacks of 1331200 KiB do not fit",
                 Only::I386},
        // LLVM's runtime reads KMP_STACKSIZE first, and "512MB"; GCC's reads
        // no KMP_STACKSIZE, and its threads keep their 8 MiB.
        TeamCase{"15 stacks of KMP_STACKSIZE in 2 GiB",
                 15,
                 {ADDRESS_SPACE_2_GIB},
                 {"KMP_STACKSIZE=512M"},
                 false,
                 "14 thread stacks of 524292 KiB need more than the",
                 Only::LLVM},
        TeamCase{"15 stacks of 512MB in 2 GiB",
                 15,
                 {ADDRESS_SPACE_2_GIB},
                 {"OMP_STACKSIZE=512MB"},
                 false,
                 "14 thread stacks of 524292 KiB need more than the",
                 Only::LLVM},
        // Zetta and yotta: LLVM's largest stack, which no address space holds.
        TeamCase{
            "4 stacks of 1Z",
            4,
            {},
            {"KMP_STACKSIZE=1Z"},
            false,
            "3 thread stacks of 9007199254740996 KiB",
            Only::LLVM,
            {},
            "OMP: Warning #80: KMP_STACKSIZE=\"1Z\": value too large.\nOMP: Info #107: KMP_STACKSIZE value "
            "\"9223372036854775807\" will be used.\n"},
        TeamCase{
            "4 stacks of 1Y",
            4,
            {},
            {"OMP_STACKSIZE=1Y"},
            false,
            "3 thread stacks of 9007199254740996 KiB",
            Only::LLVM,
            {},
            "OMP: Warning #80: OMP_STACKSIZE=\"1Y\": value too large.\nOMP: Info #107: OMP_STACKSIZE value "
            "\"9223372036854775807\" will be used.\n"},
        TeamCase{"15 stacks of KMP_STACKSIZE in 2 GiB for GCC",
                 15,
                 {ADDRESS_SPACE_2_GIB},
                 {"KMP_STACKSIZE=512M"},
                 true,
                 nullptr,
                 Only::GNU}),
    case_name<TeamCase>);

// A user of the test's own (no account needed) with processes of its own
// running, as RLIMIT_NPROC counts every task of the real user, every thread:
// under a limit of 20, with 9 sleepers, a parsum of 4 threads waiting for its
// character and the program itself, 6 more threads can be created (a count
// of processes would allow 9). Needs root, to start processes as that user. The users are this
// test process's own, from its pid, so that two runs at once (two suites, or
// a repeat beside another) never count each other's sleepers: two to a pid,
// which (slot 0 or 1) tells a test's two apart, so that the next pid's first
// is never this one's second.
unsigned other_user(unsigned slot = 0) {
    return 300000u + 2 * static_cast<unsigned>(getpid()) + slot;
}

bool runs_as(pid_t pid, unsigned uid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0)
            return line.find("\t" + std::to_string(uid) + "\t") != std::string::npos;
    }
    return false;
}

// The program copied where another user can run it, in a folder of its own
// that the copy's destructor removes.
struct ProgramCopy {
    std::string folder;
    std::string program;
    ProgramCopy() {
        char name[] = "/tmp/parsum-nproc-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        EXPECT_EQ(chmod(name, 0755), 0);
        folder = name;
        program = folder + "/" + (PARSUM_IS_32BIT ? "parsum32" : "parsum64");
        {
            std::ifstream from(PARSUM_PROGRAM_PATH, std::ios::binary);
            std::ofstream to(program, std::ios::binary);
            to << from.rdbuf();
        }
        EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    }
    ProgramCopy(ProgramCopy const&) = delete;
    ProgramCopy& operator=(ProgramCopy const&) = delete;
    ~ProgramCopy() {
        unlink(program.c_str());
        rmdir(folder.c_str());
    }
};

std::vector<std::string> as_user(unsigned uid) {
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
}

// Sleepers, each a task of the user uid, running once made and ended when
// the test ends, however it ends.
struct Sleepers {
    std::vector<pid_t> pids;
    Sleepers(int count, unsigned uid) {
        for (int i = 0; i < count; ++i) {
            Launch sleeper;
            sleeper.command = as_user(uid);
            sleeper.command.insert(sleeper.command.end(), {"sleep", "300"});
            pids.push_back(start(sleeper));
        }
        for (pid_t pid : pids) {
            wait_until(
                "a sleeper running as the other user", [pid, uid] { return runs_as(pid, uid); }, pid);
        }
    }
    Sleepers(Sleepers const&) = delete;
    Sleepers& operator=(Sleepers const&) = delete;
    ~Sleepers() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            wait_for_exit(pid);
        }
    }
};

TEST(Program, CountsEveryTaskOfTheRealUserAgainstItsProcessLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the emulator's own threads would count";
    ProgramCopy const copy;
    std::string const& program = copy.program;
    unsigned const uid = other_user();
    std::vector<std::string> const as_other_user = as_user(uid);

    Sleepers const sleepers(9, uid);
    // One sleeper of 4 threads: a parsum of a team of 4, its threads kept
    // while it waits for the character that its open pipe never brings.
    Pipe waiting_input = make_pipe();
    Launch waiting;
    waiting.command = as_other_user;
    waiting.command.push_back(program);
    waiting.extra_env = {"OMP_NUM_THREADS=4"};
    waiting.in = waiting_input.read_end;
    waiting.out = open_dev_null(O_WRONLY);
    pid_t const team_of_4 = start(waiting);
    close_fd(waiting_input.read_end);
    close_fd(waiting.out);
    wait_until(
        "parsum running as the other user", [team_of_4, uid] { return runs_as(team_of_4, uid); }, team_of_4);
    wait_until_reading_stdin(team_of_4, PROGRAM_READ_CALL);
    EXPECT_EQ(thread_count(team_of_4), 4);
    // 6 rather than 7 forms: AddressSanitizer's leak check at exit takes a task of its own.
    for (int team : {6, 8, 15}) {
        Launch launch;
        launch.command = {program};
        launch.wrapper = {"prlimit", "--nproc=20"};
        launch.wrapper.insert(launch.wrapper.end(), as_other_user.begin(), as_other_user.end());
        launch.extra_env = {"OMP_NUM_THREADS=" + std::to_string(team)};
        Result const r = run_with_input(launch);
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
        if (team <= 7) {
            expect_clean_result(r);
        } else {
            expect_refusal(r, team,
                           "this user's limit on processes (RLIMIT_NPROC, ulimit -u) leaves room for 6 more "
                           "threads; the largest that can is 7");
        }
    }
    close_fd(waiting_input.write_end);
    expect_clean_exit(wait_for_exit(team_of_4));
}

// In a user namespace of its own, the kernel counts a limit on processes
// against that namespace's tasks and the limits of the namespaces above it,
// and root of the initial namespace stays exempt inside one it made: what it
// counts cannot be read from inside, so the bound never refuses there. Root
// under a limit of 20 forms 64 threads in a namespace of its own; another
// user, with 10 tasks of its own outside, forms 15 where the limit is set
// inside.
TEST(Program, NeverRefusesByTheProcessLimitInAUserNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the emulator's own threads would count";
    Launch probe;
    probe.command = {"unshare", "-r", "true"};
    int const status = run_to_end(probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "user namespaces are off here";
    ProgramCopy const copy;
    {
        Launch launch;
        launch.command = {copy.program};
        launch.wrapper = {"prlimit", "--nproc=20", "unshare", "-r"};
        launch.extra_env = {"OMP_NUM_THREADS=64"};
        expect_clean_result(run_with_input(launch));
    }
    unsigned const uid = other_user(1);
    std::vector<std::string> const as_other_user = as_user(uid);
    Sleepers const sleepers(10, uid);
    Launch launch;
    launch.command = {copy.program};
    launch.wrapper = as_other_user;
    launch.wrapper.insert(launch.wrapper.end(), {"unshare", "-r", "prlimit", "--nproc=20"});
    launch.extra_env = {"OMP_NUM_THREADS=15"};
    expect_clean_result(run_with_input(launch));
}

// A pid namespace of its own counts its own ids, against its own pid_max on
// kernels that give it one: never against the system's threads.
TEST(Program, NeverRefusesByAPidNamespacesOwnPidMax) {
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the emulator's own threads would count";
    Launch probe;
    probe.command = {
        "unshare", "-p", "-f", "--mount-proc", "sh", "-c", "echo 400 > /proc/sys/kernel/pid_max"};
    int const status = run_to_end(probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no pid_max of a pid namespace's own here";
    Launch launch = program_launch();
    launch.wrapper = {"unshare",
                      "-p",
                      "-f",
                      "--mount-proc",
                      "sh",
                      "-c",
                      "echo 400 > /proc/sys/kernel/pid_max && exec \"$0\" \"$@\""};
    launch.extra_env = {"OMP_NUM_THREADS=8"};
    expect_clean_result(run_with_input(launch));
}

// Where this machine mounts a pids hierarchy that a test may make a cgroup
// in: version 1's pids controller, or version 2 where its root hands pids on
// to the cgroups below. Empty where there is none.
std::string pids_hierarchy() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        std::string::size_type const dash = line.find(" - ");
        if (dash == std::string::npos || root != "/") continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) return point;
        if (type == "cgroup2" && found.empty()) {
            std::ifstream control(point + "/cgroup.subtree_control");
            std::string controllers;
            std::getline(control, controllers);
            if ((" " + controllers + " ").find(" pids ") != std::string::npos) found = point;
        }
    }
    return found;
}

// The cgroup's own limit names its path: the program started inside a cgroup
// of the test's own whose pids.max leaves room for 24 tasks, itself one.
TEST(Program, NamesTheCgroupWhosePidsLimitBinds) {
    if (geteuid() != 0) GTEST_SKIP() << "making a cgroup needs root";
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the emulator's own threads would count";
    std::string const hierarchy = pids_hierarchy();
    if (hierarchy.empty()) GTEST_SKIP() << "no pids hierarchy a test can make a cgroup in";
    std::string const name = "/parsum-e2e-" + std::to_string(getpid());
    std::string const cgroup = hierarchy + name;
    if (mkdir(cgroup.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup in " << hierarchy;
    std::ofstream(cgroup + "/pids.max") << "25\n";
    Launch launch = program_launch();
    // The shell puts itself into the cgroup, then becomes the program.
    launch.wrapper = {"sh", "-c", "echo $$ > " + cgroup + "/cgroup.procs && exec \"$0\" \"$@\""};
    launch.extra_env = {"OMP_NUM_THREADS=40"};
    Result const r = run_with_input(launch);
    // The largest it names forms (AddressSanitizer's leak check takes a task
    // of its own at exit).
    launch.extra_env = {"OMP_NUM_THREADS=" +
                        std::to_string(largest_named(r.err) - (UNDER_ADDRESS_SANITIZER ? 1 : 0))};
    Result const largest = run_with_input(launch);
    launch.extra_env = {"OMP_NUM_THREADS=40"};
    // A runtime that may shrink the team forms what the cgroup allows, and is
    // never refused (a dynamic team stays below the processors, which here
    // stay below the cgroup's room).
    bool const few_processors = sysconf(_SC_NPROCESSORS_ONLN) < 24;
    launch.extra_env.push_back("OMP_DYNAMIC=true");
    Result const dynamic = few_processors ? run_with_input(launch) : Result{};
    wait_until("the cgroup emptied", [&] { return rmdir(cgroup.c_str()) == 0; });
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    expect_refusal(r, 40, ("the pids.max of cgroup " + name + " leaves room for 24 more threads").c_str());
    expect_clean_result(largest);
    if (few_processors) expect_clean_result(dynamic);
}

// A system-wide setting changed for one test, and set back when it ends, by
// a process of its own that waits for this one's end of a pipe to close:
// also where the test dies first.
class SystemSettingForATest {
  public:
    SystemSettingForATest(std::string path, std::string const& value) : path_(std::move(path)) {
        std::ifstream current(path_);
        std::getline(current, old_);
        Pipe held = make_pipe();
        keeper_ = fork();
        if (keeper_ == 0) {
            close(held.write_end);
            char byte = 0;
            while (read(held.read_end, &byte, 1) > 0) {
            }
            std::ofstream(path_) << old_ << "\n";
            _exit(0);
        }
        close_fd(held.read_end);
        end_ = held.write_end;
        std::ofstream(path_) << value << "\n";
    }
    SystemSettingForATest(SystemSettingForATest const&) = delete;
    SystemSettingForATest& operator=(SystemSettingForATest const&) = delete;
    ~SystemSettingForATest() {
        close_fd(end_);
        if (keeper_ > 0) wait_for_exit(keeper_);
    }
    std::string const& old() const { return old_; }

  private:
    std::string path_;
    std::string old_;
    pid_t keeper_ = -1;
    int end_ = -1;
};

// The memory mappings are a limit of the whole system, which the table's
// rows leave alone. Here vm.max_map_count is lowered for this test alone,
// run with no other test beside it (RUN_SERIAL), so that the largest team it
// allows can be checked exactly: about 3000 threads of 2 mappings each,
// their stacks small enough for i386 to hold them. A process with more
// mappings than that, which no other suite's test has on its own, would
// fail beside it meanwhile.
TEST(Program, NamesTheLargestTeamTheMappingLimitAllows) {
    if (geteuid() != 0) GTEST_SKIP() << "vm.max_map_count is root's to set";
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the emulator's own mappings would count";
    if (PARSUM_RUNTIME_IS_LLVM)
        GTEST_SKIP() << "each of LLVM's workers maps a malloc arena of its own as it starts, racing the next "
                        "thread's stack";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer maps more for each thread";
    SystemSettingForATest const limit("/proc/sys/vm/max_map_count", "6000");
    ASSERT_FALSE(limit.old().empty());
    auto run = [](std::uint64_t team, char const* program) {
        Launch launch = program_launch();
        launch.command.back() = program;
        launch.extra_env = {team_size_in_one_width(team), "OMP_STACKSIZE=64K"};
        launch.wrapper = {"setarch", "-R"};
        launch.in = CLOSED;
        return run_with_input(launch);
    };
    Result const r = run(10000, BOUNDED_PROGRAM_PATH);
    expect_refusal(r, 10000, "the system's memory mappings (vm.max_map_count) leave room for ");
    expect_largest_named_is_exact(largest_named(r.err), run, [](Result const& refused) { return refused; });
}

// --- one read of at most 4096 bytes; what else it brought is discarded ---

struct ConsumedCase {
    const char* what;
    std::size_t available;  // bytes waiting on standard input
    std::size_t left;       // bytes still there after the program ends
};

PRINT_CASE_AS_WHAT(ConsumedCase)

class ConsumesOneRead : public testing::TestWithParam<ConsumedCase> {};

TEST_P(ConsumesOneRead, FromAPipe) {
    ConsumedCase const c = GetParam();
    Pipe in = make_pipe();
    fcntl(in.write_end, F_SETPIPE_SZ, 65536);
    std::string const data(c.available, 'a');
    ASSERT_EQ(write(in.write_end, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    Launch launch = program_launch();
    launch.in = in.read_end;  // we keep our own copy of the read end
    Result const r = run_with_input(launch);
    expect_clean_result(r);
    close_fd(in.write_end);
    EXPECT_EQ(read_all(in.read_end).size(), c.left);
    close_fd(in.read_end);
}

TEST_P(ConsumesOneRead, FromAFileSharingItsOffset) {
    ConsumedCase const c = GetParam();
    int const file = file_with(std::string(c.available, 'a'));
    Launch launch = program_launch();
    launch.in = file;  // the child's descriptor shares this one's offset
    Result const r = run_with_input(launch);
    expect_clean_result(r);
    EXPECT_EQ(static_cast<std::size_t>(lseek(file, 0, SEEK_CUR)), c.available - c.left);
    close(file);
}

INSTANTIATE_TEST_SUITE_P(Program, ConsumesOneRead,
                         testing::Values(ConsumedCase{"one character", 1, 0},
                                         ConsumedCase{"a short line", 12, 0},
                                         ConsumedCase{"exactly one buffer", 4096, 0},
                                         ConsumedCase{"more than one buffer", 5000, 904},
                                         ConsumedCase{"many buffers", 20000, 15904}),
                         case_name<ConsumedCase>);

// --- on a terminal: the line shows before the wait, which lasts until Enter ---

TEST(Program, OnATerminalShowsTheLineThenWaitsForEnter) {
    TerminalRun run = start_on_terminal(program_launch());
    ASSERT_GT(run.pid, 0);
    pid_t const pid = run.pid;

    std::string const shown =
        read_until(run.terminal, [](std::string const& s) { return s.find('\n') != std::string::npos; });
    // The terminal turns LF into CR LF on the way out.
    EXPECT_TRUE(is_result_line(shown, "\r\n")) << "[" << shown << "]";

    wait_until_reading_stdin(pid, PROGRAM_READ_CALL);
    EXPECT_TRUE(is_running(pid)) << "did not wait for Enter";
    // A line with several characters: read and consumed as one.
    ASSERT_EQ(write(run.terminal, "abc\n", 4), 4);
    expect_clean_exit(wait_for_exit(pid));
    EXPECT_EQ(read_all(run.err), "");
    close_fd(run.err);
    close_fd(run.terminal);
}

}  // namespace
