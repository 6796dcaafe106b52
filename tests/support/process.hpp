#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Starting the program under test as a real process with the standard
// descriptors a test chooses, and watching it from outside.

// Long enough for a full run on a loaded two-core machine; only a guard
// against hanging, never a measure of speed.
inline constexpr std::chrono::seconds HANG_GUARD{120};

// What the child gets as a standard descriptor: one of ours, or closed.
inline constexpr int CLOSED = -1;

struct Launch {
    std::vector<std::string> command;     // the program under test and what runs it
    std::vector<std::string> extra_args;  // after the command
    std::vector<std::string> extra_env;   // NAME=value, the test's own settings (see start)
    std::vector<std::string> wrapper;     // command put in front, such as faketime
    int in = CLOSED;
    int out = CLOSED;
    int err = CLOSED;
    bool detached = false;  // in a session of its own, to outlive the test; never waited for
};

// Starts it. Its environment is the test's own settings (extra_env) and what
// the test did not set taken over from ours, less every variable that could
// change what the program, its OpenMP runtime, its clock or Wine do (OMP_*,
// GOMP_*, KMP_*, LIBOMP_*, FAKETIME*, LD_PRELOAD, WINE*, ...): a user's shell
// cannot change a test's outcome. SIGPIPE is reset to its default in the
// child whatever the test process does with it.
pid_t start(Launch const& launch);

// Runs it to its end and returns its wait status (see wait_for_exit).
int run_to_end(Launch const& launch);

// Waits for the child to end and returns its wait status; kills it and fails
// the test if it has not ended within the hang guard.
int wait_for_exit(pid_t pid);

// Expects a wait status of exit status 0, not an end by a signal.
void expect_clean_exit(int status);

// Asks done() every poll until it holds and returns true. Fails the test
// ("never <what>") and returns false if the hang guard runs out first, or if
// the process pid, when there is one (pid > 0), ends before.
bool wait_until(std::string const& what, std::function<bool()> const& done, pid_t pid = 0,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// The number of threads the process has now.
int thread_count(pid_t pid);

// Waits until the process (a child or not) has used no processor time for
// several samples in a row (see wait_until).
void wait_until_idle(pid_t pid);

// Waits until the process has at least this many threads (see wait_until).
void wait_until_threads(pid_t pid, int threads);

// Waits until the process's main thread is blocked in a read of its standard
// input, the system call of number read_call (see wait_until).
void wait_until_reading_stdin(pid_t pid, long read_call);

// A pipe with both ends close-on-exec: [0] to read, [1] to write.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
};
Pipe make_pipe();

// /dev/null opened with these flags, close-on-exec.
int open_dev_null(int flags);

void close_fd(int& fd);

// A program started as from a user's terminal: a pseudo-terminal as its
// standard input and output, whose master end the test holds, and standard
// error to a pipe, whose read end the test holds. pid is -1 if it could not
// start.
struct TerminalRun {
    pid_t pid = -1;
    int terminal = -1;
    int err = -1;
};
TerminalRun start_on_terminal(Launch launch);

// Everything until end of file; fails the test if the hang guard runs out,
// naming the processes that still hold the pipe's write end.
std::string read_all(int fd);

// What fd gives until complete(all read so far) holds; fails the test if the
// hang guard runs out or the reading ends first (end of file, or EIO from a
// terminal with no process left on it).
std::string read_until(int fd, std::function<bool(std::string const&)> const& complete);

// Whether fd has data (or end of file) to read within timeout_ms.
bool readable_within(int fd, int timeout_ms);

// The whole output of a run with the given standard input, for the common case.
struct Result {
    int status = 0;
    std::string out;
    std::string err;
};
Result run_with_input(Launch launch);
