#pragma once

#include <sys/types.h>

#include <chrono>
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
    std::vector<std::string> extra_env;   // NAME=value, the test's own settings (see child_environment)
    std::vector<std::string> wrapper;     // command put in front, such as faketime
    int in = CLOSED;
    int out = CLOSED;
    int err = CLOSED;
    bool detached = false;  // in a session of its own, to outlive the test; never waited for
};

// The child's environment: the test's own, with what the test did not set
// itself taken over from ours, less every variable that could change what
// the program, its OpenMP runtime, its clock or Wine do (OMP_*, GOMP_*,
// KMP_*, LIBOMP_*, FAKETIME*, LD_PRELOAD, WINE*, ...). A test's own settings
// win, and a user's shell cannot change a test's outcome.
std::vector<std::string> child_environment(std::vector<std::string> const& inherited,
                                           std::vector<std::string> const& own);

// Starts it with child_environment(our environment, extra_env); SIGPIPE is
// reset to its default in the child whatever the test process does with it.
pid_t start(Launch const& launch);

// Runs it to its end and returns its wait status (see wait_for_exit).
int run_to_end(Launch const& launch);

// Waits for the child to end and returns its wait status; kills it and fails
// the test if it has not ended within the hang guard.
int wait_for_exit(pid_t pid);

// Expects a wait status of exit status 0, not an end by a signal.
void expect_clean_exit(int status);

// True while the child is still running.
bool is_running(pid_t pid);

// The number of threads the child has now.
int thread_count(pid_t pid);

// Waits until the process (a child or not) has used no processor time for
// several samples in a row. Fails the test if it ends or the hang guard runs
// out first.
void wait_until_idle(pid_t pid);

// Waits until the process has at least this many threads. Fails the test if
// it ends or the hang guard runs out first.
void wait_until_threads(pid_t pid, int threads);

// Waits until the child's main thread is blocked reading its standard input.
// Fails the test if it ends or the hang guard runs out first.
void wait_until_reading_stdin(pid_t pid);

// A pipe with both ends close-on-exec: [0] to read, [1] to write.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
};
Pipe make_pipe();

// A pseudo-terminal with both sides close-on-exec: the test's end (master)
// and the one the program gets as its console (slave).
struct Terminal {
    int master = -1;
    int slave = -1;
};
Terminal make_terminal();

void close_fd(int& fd);

// Everything until end of file; fails the test if the hang guard runs out,
// naming the processes that still hold the pipe's write end.
std::string read_all(int fd);

// Whether fd has data (or end of file) to read within timeout_ms.
bool readable_within(int fd, int timeout_ms);

// The whole output of a run with the given standard input, for the common case.
struct Result {
    int status = 0;
    std::string out;
    std::string err;
};
Result run_with_input(Launch launch);
