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

// What a terminal shows, less the escape sequences Wine's console adds
// around the program's text: CSI (ESC [ ... final byte), OSC (ESC ] ... BEL
// or ESC \\) and the two-byte ones.
std::string text_of(std::string const& shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\x1b') {
            text += shown[i];
            continue;
        }
        if (i + 1 >= shown.size()) break;
        char const kind = shown[++i];
        if (kind == '[') {
            while (i + 1 < shown.size() && !(shown[i + 1] >= 0x40 && shown[i + 1] <= 0x7e)) ++i;
            ++i;
        } else if (kind == ']') {
            while (i + 1 < shown.size() && shown[i + 1] != '\a' && shown[i + 1] != '\x1b') ++i;
            ++i;
            if (i < shown.size() && shown[i] == '\x1b') ++i;  // ESC \\ ends it
        }
    }
    return text;
}

// The first line of text the program showed, once it has ended; empty until then.
std::string first_line(std::string const& shown) {
    std::string const text = text_of(shown);
    std::string::size_type const start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    std::string::size_type const end = text.find('\n', start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

}  // namespace

int console_run(WindowsProgram const& program, int team_size) {
    Launch l = program_launch(program);
    l.extra_env.push_back("OMP_NUM_THREADS=" + std::to_string(team_size));
    TerminalRun run = start_on_terminal(l);
    pid_t const pid = run.pid;
    if (pid < 0) return -1;

    // Wine's console adds its own escape sequences around what the program
    // writes; the program's line is the first line of text it shows, and
    // the test looks at it as soon as it has ended, whatever it holds.
    std::string const shown =
        read_until(run.terminal, [](std::string const& s) { return !first_line(s).empty(); });
    std::string const line = first_line(shown);
    EXPECT_EQ(line.rfind(std::string(FULL_TOTAL_TEXT) + " ", 0), 0u) << "[" << line << "]";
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
