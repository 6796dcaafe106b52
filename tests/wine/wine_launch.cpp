#include "wine_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "proc_files.hpp"
#include "result_line.hpp"

std::vector<std::string> wine_environment() {
    // A prefix and a home of the suite's own: whatever Wine writes stays in
    // the build tree. No debug output, no Mono or Gecko installer, and no
    // menu builder, which would write desktop entries into the home.
    return {"WINEPREFIX=" WINE_PREFIX, "HOME=" WINE_HOME, "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"};
}

Launch wine_launch(std::vector<std::string> const& command) {
    Launch l;
    l.command = command;
    l.extra_env = wine_environment();
    return l;
}

Launch program_launch(WindowsProgram const& program) {
    return wine_launch({program.loader, program.exe});
}

int console_run(WindowsProgram const& program, int team_size) {
    Terminal terminal = make_terminal();
    Pipe err = make_pipe();
    Launch l = program_launch(program);
    l.extra_env.push_back("OMP_NUM_THREADS=" + std::to_string(team_size));
    l.in = terminal.slave;
    l.out = terminal.slave;
    l.err = err.write_end;
    pid_t const pid = start(l);
    close_fd(terminal.slave);
    close_fd(err.write_end);
    if (pid < 0) return -1;

    // Wine's console adds its own escape sequences around what the program
    // writes; the program's line is the run of bytes from the total on.
    std::string shown;
    std::string::size_type at = std::string::npos;
    int read_error = 0;
    while (at == std::string::npos || shown.find('\n', at) == std::string::npos) {
        EXPECT_TRUE(readable_within(terminal.master, 120000)) << "nothing shown on the console";
        if (::testing::Test::HasFailure()) break;
        char buffer[256];
        ssize_t const n = read(terminal.master, buffer, sizeof buffer);
        if (n <= 0) {
            read_error = errno;
            break;
        }
        shown.append(buffer, static_cast<std::size_t>(n));
        at = shown.find(FULL_TOTAL_TEXT);
    }
    EXPECT_NE(at, std::string::npos) << "[" << shown << "] read error " << read_error << ", program "
                                     << (is_running(pid) ? "running" : "ended");
    // The wait, proven: a while after the line, the program still runs and
    // uses no processor time (one that does not wait has ended by then).
    wait_until_idle(pid);
    int const threads = thread_count(pid);
    EXPECT_TRUE(is_running(pid)) << "did not wait for Enter";
    // Wine's console drops what was typed before the program reads, and the
    // program may read seconds after the line showed on a loaded machine, so
    // Enter is pressed every 200 ms, whatever the console echoes, until the
    // program has ended or the terminal has no process left on it (a read
    // gives EIO); the count of presses alone would run out in a moment.
    bool on_terminal = true;
    for (int presses = 0; on_terminal && is_running(pid) && presses < 600; ++presses) {
        EXPECT_EQ(write(terminal.master, "\r", 1), 1);
        auto const next_press = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (on_terminal && std::chrono::steady_clock::now() < next_press) {
            if (readable_within(terminal.master, 20)) {
                char discard[256];
                on_terminal = read(terminal.master, discard, sizeof discard) > 0;
            }
        }
    }
    expect_clean_exit(wait_for_exit(pid));
    EXPECT_EQ(read_all(err.read_end), "");
    close_fd(err.read_end);
    close_fd(terminal.master);
    return threads;
}

std::vector<WineProcess> wine_session_processes() {
    std::vector<WineProcess> found;
    for (pid_t const pid : all_processes()) {
        if (pid == getpid() || !has_environment_entry(pid, "WINEPREFIX=" WINE_PREFIX)) continue;
        std::vector<std::string> const fields = stat_fields(std::to_string(pid));
        if (fields.size() > 2) found.push_back({pid, std::stoi(fields[2]), command_line(pid)});
    }
    return found;
}
