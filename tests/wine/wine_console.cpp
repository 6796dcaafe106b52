#include "wine_console.hpp"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "known_values.hpp"
#include "proc_files.hpp"
#include "process.hpp"

namespace {

// Presses Enter every 200 ms until the program has ended or the terminal has
// no process left on it (a read gives EIO), whatever the console echoes:
// Wine's console drops what was typed before the program reads, and on a
// loaded machine the program may read seconds after its line showed.
void press_enter_until_taken(int terminal, pid_t pid) {
    bool on_terminal = true;
    wait_until(
        "took Enter",
        [&] {
            EXPECT_EQ(write(terminal, "\r", 1), 1);
            auto const next_press = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (on_terminal && std::chrono::steady_clock::now() < next_press) {
                if (readable_within(terminal, 20)) {
                    char discard[256];
                    on_terminal = read(terminal, discard, sizeof discard) > 0;
                }
            }
            return !on_terminal || !is_running(pid);
        },
        0, std::chrono::milliseconds(0));
}

}  // namespace

int console_run(WindowsProgram const& program, int team_size) {
    Launch l = program_launch(program);
    l.extra_env.push_back("OMP_NUM_THREADS=" + std::to_string(team_size));
    TerminalRun run = start_on_terminal(l);
    pid_t const pid = run.pid;
    if (pid < 0) return -1;

    // Wine's console adds its own escape sequences around what the program
    // writes; the program's line is the run of bytes from the total on.
    read_until(run.terminal, [](std::string const& shown) {
        std::string::size_type const at = shown.find(FULL_TOTAL_TEXT);
        return at != std::string::npos && shown.find('\n', at) != std::string::npos;
    });
    // The wait, proven: a while after the line, the program still runs and
    // uses no processor time (one that does not wait has ended by then).
    wait_until_idle(pid);
    int const threads = thread_count(pid);
    EXPECT_TRUE(is_running(pid)) << "did not wait for Enter";
    press_enter_until_taken(run.terminal, pid);
    expect_clean_exit(wait_for_exit(pid));
    EXPECT_EQ(read_all(run.err), "");
    close_fd(run.err);
    close_fd(run.terminal);
    return threads;
}
