// The suite's Wine session, started before every test and stopped after the
// last: one persistent wineserver with its services and desktop, all started
// with their standard streams on /dev/null.
//
// Left to itself, Debian's wineserver (run with -p0) ends the moment no
// Windows process is left, and the next program a test starts then brings
// a new session up: it starts the wineserver, wineboot, services.exe and
// their company, which all inherit that program's standard error, the test's
// pipe, and keep it open as long as the session lives, so the test never sees
// the end of it. On a console the same happens with the desktop process
// (explorer.exe /desktop) that conhost starts at the first key press when no
// desktop is up. Settled here, no test starts any of them.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_files.hpp"
#include "process.hpp"
#include "wine_console.hpp"
#include "wine_launch.hpp"

namespace {

// One process of the Wine session: its pid, its process group and its
// command line.
struct WineProcess {
    pid_t pid;
    pid_t group;
    std::string command;
};

// Every live process of the suite's Wine session (those whose environment
// names the suite's prefix), in pid order.
std::vector<WineProcess> wine_session_processes() {
    std::vector<WineProcess> found;
    for (pid_t const pid : all_processes()) {
        if (pid == getpid() || !has_environment_entry(pid, "WINEPREFIX=" WINE_PREFIX)) continue;
        std::vector<std::string> const fields = stat_fields(std::to_string(pid));
        if (fields.size() > 2) found.push_back({pid, std::stoi(fields[2]), command_line(pid)});
    }
    return found;
}

// A Wine command with every standard stream on /dev/null, so that nothing
// it leaves running holds a descriptor of ours.
Launch quiet(std::vector<std::string> const& command) {
    Launch l = wine_launch(command);
    l.in = l.out = l.err = open_dev_null(O_RDWR);
    return l;
}

int quiet_run(std::vector<std::string> const& command) {
    Launch l = quiet(command);
    int const status = run_to_end(l);
    close_fd(l.in);
    return status;
}

// Ends whatever runs in the suite's prefix and waits until it has gone: the
// server (-w waits for it to exit), then every process of the session.
void end_session() {
    quiet_run({WINESERVER_COMMAND, "-k"});  // fails, harmlessly, when none runs
    expect_clean_exit(quiet_run({WINESERVER_COMMAND, "-w"}));
    wait_until(
        "saw the Wine session end", [] { return wine_session_processes().empty(); }, 0,
        std::chrono::milliseconds(100));
}

std::string listed(std::vector<WineProcess> const& processes) {
    std::string text;
    for (auto const& p : processes) text += "\n  " + std::to_string(p.pid) + " " + p.command;
    return text;
}

void write_session(std::vector<WineProcess> const& processes) {
    std::ofstream file(WINE_SESSION_FILE);
    for (auto const& p : processes) file << p.pid << ' ' << p.group << ' ' << p.command << '\n';
}

std::vector<WineProcess> read_session() {
    std::vector<WineProcess> processes;
    std::ifstream file(WINE_SESSION_FILE);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        WineProcess p{};
        fields >> p.pid >> p.group;
        std::getline(fields >> std::ws, p.command);
        processes.push_back(p);
    }
    return processes;
}

TEST(WineSession, Start) {
    end_session();  // one left behind by an interrupted run
    std::filesystem::create_directories(WINE_PREFIX);
    std::filesystem::create_directories(WINE_HOME);

    // -p: the server stays until it is told to end, whether or not a
    // Windows process runs; it puts itself into the background at once.
    expect_clean_exit(quiet_run({WINESERVER_COMMAND, "-p"}));
    // Creates or updates the prefix and brings the session's services up.
    expect_clean_exit(quiet_run({WINEBOOT_COMMAND, "--init"}));
    // The desktop, kept up by a process of its own for the whole suite.
    Launch desktop = quiet({WINE64_LOADER, "explorer.exe", "/desktop"});
    desktop.detached = true;
    ASSERT_GT(start(desktop), 0);
    close_fd(desktop.in);
    // A console run of each program, which waits until the desktop has come
    // up (the first key press on a console needs it) and shows that the
    // session works before any test relies on it.
    for (WindowsProgram const& program : {PARSUM64_WINDOWS, PARSUM32_WINDOWS}) {
        SCOPED_TRACE(program.exe);
        console_run(program, 1);
    }
    // On a new prefix a desktop that the warm-up's console started may
    // linger a moment; it is recorded with the rest.
    write_session(wine_session_processes());
}

// The tests must have run in the session started for them: the same
// wineserver, and no process left behind by a test. Wine's own services and
// drivers, which come and go, each lead a process group of their own; a
// process that a test's program started (a new desktop, a session's
// services) is in the test's group and holds the test's descriptors.
TEST(WineSession, Stop) {
    if (std::filesystem::exists(WINE_SESSION_FILE)) {
        std::vector<WineProcess> const started = read_session();
        std::vector<WineProcess> const now = wine_session_processes();
        auto const is_server = [](WineProcess const& p) {
            return p.command.find("wineserver") != std::string::npos;
        };
        auto const server = std::find_if(started.begin(), started.end(), is_server);
        EXPECT_TRUE(server != started.end() &&
                    std::any_of(now.begin(), now.end(),
                                [&](WineProcess const& p) { return p.pid == server->pid && is_server(p); }))
            << "the wineserver started for the tests has gone; the session was:" << listed(started)
            << "\nand is now:" << listed(now);
        std::vector<WineProcess> left_by_tests;
        for (WineProcess const& p : now) {
            bool const known_group =
                p.group == p.pid || std::any_of(started.begin(), started.end(),
                                                [&](auto const& s) { return s.group == p.group; });
            if (!known_group) left_by_tests.push_back(p);
        }
        EXPECT_TRUE(left_by_tests.empty()) << "left running by a test:" << listed(left_by_tests);
        std::filesystem::remove(WINE_SESSION_FILE);
    }
    end_session();
    // The menu builder never ran (its overrides held everywhere).
    EXPECT_FALSE(std::filesystem::exists(WINE_HOME "/.local/share/applications"));
}

}  // namespace
