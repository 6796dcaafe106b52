// The Windows programs, run by Wine as a Windows user would run them from a
// console: the exact bytes of the line, the exit status, the wait.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "proc_files.hpp"
#include "process.hpp"
#include "refusal_text.hpp"
#include "result_line.hpp"
#include "wine_console.hpp"
#include "wine_launch.hpp"

namespace {

class UnderWine : public testing::TestWithParam<WindowsProgram> {
  protected:
    static Launch launch() { return program_launch(GetParam()); }
};

// The whole output, byte for byte: the full total, a space, the
// elapsed digits, CR LF (the C runtime's text mode); with or without
// arguments, which are ignored.
TEST_P(UnderWine, PrintsTheExactLineWithCrLfWhateverTheArguments) {
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help", "/?", "a b", ""}}) {
        Launch l = launch();
        l.extra_args = args;
        l.in = open_dev_null(O_RDONLY);
        Result const r = run_with_input(l);
        close_fd(l.in);
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        expect_clean_result(r, "\r\n");
    }
}

// The elapsed time comes from the system time's two halves, high x 2^32 +
// low: it lies between 0 and the process's whole life as measured here.
// Halves read the wrong way round would give a value far outside.
TEST_P(UnderWine, ElapsedLiesWithinTheProcessLifetime) {
    Launch l = launch();
    l.in = open_dev_null(O_RDONLY);
    auto const started = std::chrono::steady_clock::now();
    Result const r = run_with_input(l);
    auto const lifetime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    close_fd(l.in);
    expect_clean_result(r, "\r\n");
    std::int64_t const elapsed = result_line_elapsed(r.out, "\r\n").value_or(-1);
    EXPECT_GE(elapsed, 0) << "[" << r.out << "]";
    EXPECT_LE(elapsed, lifetime.count()) << "[" << r.out << "]";
}

// A run with settings of its own beside the launch's, its input at its end.
Result run_with_settings(Launch l, std::vector<std::string> const& settings) {
    l.extra_env.insert(l.extra_env.end(), settings.begin(), settings.end());
    l.in = open_dev_null(O_RDONLY);
    Result r = run_with_input(l);
    close_fd(l.in);
    return r;
}

// A run that must refuse its team: status 1, nothing on standard output; its
// standard error for the test to read.
std::string refusal_with(Launch l, std::vector<std::string> const& settings) {
    Result const r = run_with_settings(std::move(l), settings);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.out, "");
    return r.err;
}

// Whether a run formed its team: it printed its line. A crash that Wine's
// debugger reports can still end with status 0.
bool formed(Result const& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 && is_result_line(r.out, "\r\n");
}

// The same team without the bound: the runtime cannot form it either.
void expect_no_team_without_the_bound(WindowsProgram const& program,
                                      std::vector<std::string> const& settings) {
    Result const r = run_with_settings(unbound_launch(program), settings);
    EXPECT_FALSE(formed(r)) << "the team forms without the bound: [" << r.out << "]";
}

std::string program_name(std::string const& exe) {
    return exe.substr(exe.rfind('/') + 1, 8);
}

// A team too large for the program's stack or address space: one line that
// names its size, status 1, instead of the runtime's stack overflow.
TEST_P(UnderWine, RefusesATeamTheSystemCannotForm) {
    std::string const err = refusal_with(launch(), {"OMP_NUM_THREADS=70000"});
    std::string const start = program_name(GetParam().exe) + ": a team of 70000 threads cannot be formed: ";
    EXPECT_EQ(err.compare(0, start.size(), start), 0) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    expect_no_team_without_the_bound(GetParam(), {"OMP_NUM_THREADS=70000"});
}

// A team whose threads the address space cannot hold, though the stack of
// the thread that forms it could: the line names the address space. The
// runtime takes at most 4 GiB less one byte there (its unsigned long has 32
// bits), so only parsum32.exe's 2 GiB can run out first: parsum64.exe's 128
// TiB hold more such stacks than its forking stack does.
TEST_P(UnderWine, NamesTheAddressSpaceWhereOnlyItRefusesTheTeam) {
    std::string const name = program_name(GetParam().exe);
    if (name != "parsum32") GTEST_SKIP() << "the forking stack binds before 128 TiB of stacks do";
    // Each thread reserves the larger of the program's 2 MiB and its setting
    // rounded up to 1 MiB, whatever less the setting asks for, and Wine gives
    // it 1 MiB more in one piece with it, a block of 1 MiB beside and a TEB
    // in a chunk for 32: fewer than 500 fit in parsum32.exe's 2 GiB, found
    // by reserving them, with the default stack and with 64K alike. A bound that counted the stacks' bytes
    // alone would let 990 through to the runtime's failure. A stack no thread can have is not tried, and its
    // bytes are counted.
    struct {
        std::vector<std::string> settings;
        std::string names;
        bool tried;
    } const cases[] = {
        {{"OMP_NUM_THREADS=3", "OMP_STACKSIZE=4095M"},
         "a team of 3 threads cannot be formed: 2 thread stacks of 4193280 KiB need more than the ",
         false},
        {{"OMP_NUM_THREADS=990"},
         "a team of 990 threads cannot be formed: 989 thread stacks of 2048 KiB do not fit in the address "
         "space "
         "left: ",
         true},
        {{"OMP_NUM_THREADS=1500", "OMP_STACKSIZE=64K"},
         "a team of 1500 threads cannot be formed: 1499 thread stacks of 2048 KiB do not fit in the address "
         "space "
         "left: ",
         true},
    };
    for (auto const& c : cases) {
        std::string const err = refusal_with(launch(), c.settings);
        std::string const start = name + ": " + c.names;
        EXPECT_EQ(err.compare(0, start.size(), start), 0) << err;
        std::string const largest = "; the largest that can is ";
        auto const at = err.find(largest);
        ASSERT_NE(at, std::string::npos) << err;
        if (c.tried) {
            EXPECT_LT(std::stoull(err.substr(at + largest.size())), 500u) << err;
        } else {
            EXPECT_NE(err.find(" MiB of address space left" + largest), std::string::npos) << err;
        }
        EXPECT_EQ(err.substr(err.size() - 20), " (OMP_NUM_THREADS)\r\n") << err;
        expect_no_team_without_the_bound(GetParam(), c.settings);
    }
}

// Where the address space binds, against the same program without the
// bound: one more than the largest team named does not form without it,
// one more is refused naming the same largest, and one fewer forms with the
// bound. (Wine keeps the stack and blocks of the last of the threads the
// bound tries the address space with until another thread ends, and they
// take the room of one.) On a quiet machine the largest named forms without
// the bound too; on a loaded one the team's own threads there may make
// their malloc arenas of the host only after later threads' stacks, and fewer
// form. Each run's environment is the same size.
TEST(UnderWineWithoutTheBound, NoTeamRefusedThatFormsAndOneFewerThanNamedFormsWithTheBound) {
    struct {
        char const* what;
        std::vector<std::string> settings;
    } const cases[] = {
        {"the default stack", {}},
        {"4 MiB stacks", {"OMP_STACKSIZE=4M"}},
        {"8 MiB stacks", {"OMP_STACKSIZE=8M"}},
        {"100 MiB stacks", {"OMP_STACKSIZE=100M"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const run = [&c](bool bound, std::uint64_t team) {
            std::vector<std::string> settings{team_size_in_one_width(team)};
            settings.insert(settings.end(), c.settings.begin(), c.settings.end());
            return run_with_settings(
                bound ? program_launch(PARSUM32_BOUNDED) : unbound_launch(PARSUM32_BOUNDED), settings);
        };
        Result const refused = run(true, 5000);
        std::uint64_t const largest = largest_named(refused.err);
        ASSERT_GT(largest, 1u) << refused.err;
        Result const beyond_unbound = run(false, largest + 1);
        EXPECT_FALSE(formed(beyond_unbound))
            << largest + 1 << " threads form without the bound: [" << beyond_unbound.out << "]";
        Result const beyond = run(true, largest + 1);
        EXPECT_TRUE(WIFEXITED(beyond.status) && WEXITSTATUS(beyond.status) == 1) << beyond.err;
        EXPECT_EQ(largest_named(beyond.err), largest) << beyond.err;
        SCOPED_TRACE(std::to_string(largest - 1) + " threads");
        expect_clean_result(run(true, largest - 1), "\r\n");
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

// Output to a pipe is held until the character arrives and the program
// ends. Judged once the work is over: the team has formed (8 threads, more
// than Wine's own, which idle during its start-up too) and the program has
// gone idle.
TEST_P(UnderWine, HoldsOutputToAPipeUntilACharacterArrives) {
    constexpr int TEAM = 8;
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Launch l = launch();
    l.extra_env.push_back("OMP_NUM_THREADS=" + std::to_string(TEAM));
    l.in = in.read_end;
    l.out = out.write_end;
    pid_t const pid = start(l);
    close_fd(in.read_end);
    close_fd(out.write_end);
    ASSERT_GT(pid, 0);
    wait_until_threads(pid, TEAM);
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

// On a console the line shows at once, and the wait lasts until Enter.
TEST_P(UnderWine, OnAConsoleShowsTheLineThenWaitsForEnter) {
    console_run(GetParam(), 2);
}

// The team's threads stay until the process ends; Wine's own threads are the
// same whatever the team size.
TEST_P(UnderWine, TeamSizeFollowsOmpNumThreads) {
    int const alone = console_run(GetParam(), 1);
    EXPECT_EQ(console_run(GetParam(), 4) - alone, 3);
}

INSTANTIATE_TEST_SUITE_P(Windows, UnderWine, testing::Values(PARSUM64_WINDOWS, PARSUM32_WINDOWS),
                         case_name<WindowsProgram>);

}  // namespace
