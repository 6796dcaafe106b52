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
