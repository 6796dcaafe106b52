// The Windows programs, run by Wine as a Windows user would run them from a
// console: the exact bytes of the line, the exit status, the wait.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "process.hpp"
#include "result_line.hpp"

namespace {

struct Program {
    const char* what;
    const char* exe;
};

PRINT_CASE_AS_WHAT(Program)

std::vector<std::string> const WINE_ENV = {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all",
                                           "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"};

class UnderWine : public testing::TestWithParam<Program> {
  protected:
    static Launch launch() {
        Launch l;
        l.command = {WINE_COMMAND, GetParam().exe};
        l.extra_env = WINE_ENV;
        return l;
    }
};

int dev_null(int flags) {
    return open("/dev/null", flags | O_CLOEXEC);
}

// The whole output, byte for byte: "-5340232226128654848", a space, the
// elapsed digits, CR LF (the C runtime's text mode); with or without
// arguments, which are ignored.
TEST_P(UnderWine, PrintsTheExactLineWithCrLfWhateverTheArguments) {
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help", "/?", "a b", ""}}) {
        Launch l = launch();
        l.extra_args = args;
        l.in = dev_null(O_RDONLY);
        Result const r = run_with_input(l);
        close_fd(l.in);
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        expect_clean_result(r, "\r\n");
    }
}

TEST_P(UnderWine, DoesNotWaitAtEndOfInputOrWithInputClosed) {
    for (bool closed : {false, true}) {
        Launch l = launch();
        Pipe in{};
        if (!closed) {
            in = make_pipe();
            close_fd(in.write_end);
            l.in = in.read_end;
        }
        Result const r = run_with_input(l);
        close_fd(in.read_end);
        SCOPED_TRACE(closed ? "standard input closed" : "standard input at its end");
        expect_clean_result(r, "\r\n");
    }
}

// Output to a pipe is held until the character arrives and the program ends.
TEST_P(UnderWine, HoldsOutputToAPipeUntilACharacterArrives) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Launch l = launch();
    l.in = in.read_end;
    l.out = out.write_end;
    pid_t const pid = start(l);
    close_fd(in.read_end);
    close_fd(out.write_end);
    ASSERT_GT(pid, 0);
    wait_until_idle(pid);
    EXPECT_TRUE(is_running(pid)) << "did not wait";
    EXPECT_FALSE(readable_within(out.read_end, 0)) << "output was not held";
    ASSERT_EQ(write(in.write_end, "x", 1), 1);
    expect_clean_exit(wait_for_exit(pid));
    std::string const line = read_all(out.read_end);
    EXPECT_TRUE(is_result_line(line, "\r\n")) << "[" << line << "]";
    close_fd(in.write_end);
    close_fd(out.read_end);
}

// Wine may run the Windows process apart from the process we started (on a
// console it does); it is found by its command line and by a mark put into
// the environment of this one run.
pid_t windows_process(std::string const& exe, std::string const& mark) {
    std::string const name = exe.substr(exe.rfind('/') + 1);
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::string const pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string command;
        std::getline(cmdline, command, '\0');
        if (command.size() < name.size() ||
            command.compare(command.size() - name.size(), name.size(), name) != 0)
            continue;
        std::ifstream environment(entry.path() / "environ");
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == mark) return std::stoi(pid_text);
        }
    }
    ADD_FAILURE() << "no Windows process found for " << name;
    return -1;
}

// A run on a console (a pseudo-terminal, which Wine turns into one): returns
// the threads of the Windows process once the line has shown, then presses
// Enter and checks the exit.
int console_run(Launch l, int team_size) {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    Pipe err = make_pipe();
    l.extra_env.push_back("OMP_NUM_THREADS=" + std::to_string(team_size));
    static int runs = 0;
    std::string const mark = "PARSUM_TEST_RUN=" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    l.extra_env.push_back(mark);
    l.in = slave;
    l.out = slave;
    l.err = err.write_end;
    pid_t const pid = start(l);
    close_fd(slave);
    close_fd(err.write_end);
    if (pid < 0) return -1;

    // Wine's console adds its own escape sequences around what the program
    // writes; the program's line is the run of bytes from the total on.
    std::string shown;
    std::string::size_type at = std::string::npos;
    while (at == std::string::npos || shown.find('\n', at) == std::string::npos) {
        EXPECT_TRUE(readable_within(master, 120000)) << "nothing shown on the console";
        if (::testing::Test::HasFailure()) break;
        char buffer[256];
        ssize_t const n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
        at = shown.find(FULL_TOTAL_TEXT);
    }
    EXPECT_NE(at, std::string::npos) << "[" << shown << "]";
    int const threads = thread_count(windows_process(l.command.back(), mark));
    EXPECT_TRUE(is_running(pid)) << "did not wait for Enter";
    // Wine's console flushes what was typed before it starts reading, so
    // Enter is pressed until the program has taken one.
    for (int presses = 0; is_running(pid) && presses < 600; ++presses) {
        EXPECT_EQ(write(master, "\r", 1), 1);
        if (readable_within(master, 200)) {
            char discard[256];
            static_cast<void>(read(master, discard, sizeof discard));
        }
    }
    expect_clean_exit(wait_for_exit(pid));
    EXPECT_EQ(read_all(err.read_end), "");
    close_fd(err.read_end);
    close_fd(master);
    return threads;
}

// On a console the line shows at once, and the wait lasts until Enter.
TEST_P(UnderWine, OnAConsoleShowsTheLineThenWaitsForEnter) {
    console_run(launch(), 2);
}

// The team's threads stay until the process ends; Wine's own threads are the
// same whatever the team size.
TEST_P(UnderWine, TeamSizeFollowsOmpNumThreads) {
    int const alone = console_run(launch(), 1);
    EXPECT_EQ(console_run(launch(), 4) - alone, 3);
}

INSTANTIATE_TEST_SUITE_P(Windows, UnderWine,
                         testing::Values(Program{"parsum64_exe", PARSUM64_EXE},
                                         Program{"parsum32_exe", PARSUM32_EXE}),
                         case_name<Program>);

}  // namespace
