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

// Whether a run formed its team: it printed its line. A crash that Wine's
// debugger reports can still end with status 0.
bool formed(Result const& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 && is_result_line(r.out, "\r\n");
}

// The refusal: status 1, nothing on standard output, our line last on
// standard error, after what the runtime said first.
void expect_refusal(Result const& r, std::string const& program, std::uint64_t team) {
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << ": " << r.err;
    EXPECT_EQ(r.out, "");
    std::string const start = program + ": a team of " + std::to_string(team) + " threads cannot be formed: ";
    std::string::size_type const at = r.err.rfind(start);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string const line = r.err.substr(at);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
    EXPECT_NE(line.find(" (OMP_NUM_THREADS)"), std::string::npos) << line;
}

// A team too large for parsum32.exe's address space, or for the stack of
// the thread that forms it: one line that names its size and the largest
// that forms, status 1, where the runtime alone fails or crashes.
TEST(UnderWineWithTheBound, RefusesATeamTheSystemCannotForm) {
    for (std::uint64_t team : {990u, 70000u}) {
        std::vector<std::string> const settings{"OMP_NUM_THREADS=" + std::to_string(team)};
        Result const bound = run_with_settings(program_launch(PARSUM32_WINDOWS), settings);
        expect_refusal(bound, "parsum32", team);
        EXPECT_GT(largest_named(bound.err), 1u) << bound.err;
        Result const twin = run_with_settings(unbound_launch(PARSUM32_WINDOWS), settings);
        EXPECT_FALSE(formed(twin)) << "the team forms without the bound: [" << twin.out << "]";
    }
}

// A team beyond what Wine can make threads for in parsum64.exe (each takes
// descriptors of the process's own): refused with a largest that the
// trials found to form, not "at most", once the failed run's own threads
// are ended and a trial that stalls as it runs out is ended too. At that
// edge Wine itself is not repeatable: a team one short of it forms in one
// run and stalls in the next, as the runs' own descriptors fall; so what is
// held here is the named team's order, by half of it forming.
TEST(UnderWineWithTheBound, NamesTheLargestTeamOfParsum64ThatForms) {
    Result const bound = run_with_settings(program_launch(PARSUM64_WINDOWS), {"OMP_NUM_THREADS=70000"});
    expect_refusal(bound, "parsum64", 70000);
    EXPECT_EQ(bound.err.find("at most"), std::string::npos) << bound.err;
    std::uint64_t const largest = largest_named(bound.err);
    ASSERT_GT(largest, 1u) << bound.err;
    Result const half = run_with_settings(program_launch(PARSUM64_WINDOWS),
                                          {"OMP_NUM_THREADS=" + std::to_string(largest / 2)});
    EXPECT_TRUE(formed(half)) << "half the largest named, " << largest / 2 << ": " << half.err;
}

// The bound's rules where parsum32.exe's address space binds, against the
// same program without the bound, each run's environment the same size: a
// team that forms without the bound forms with it, a refused one does not
// form without it, the largest named forms and one more does not form
// without the bound. The host's malloc keeps one arena: its threads' own
// arenas, made as they start, would otherwise land among the stacks as the
// machine's load has it.
TEST(UnderWineWithTheBound, NamesTheLargestTeamTheAddressSpaceHolds) {
    struct {
        char const* what;
        std::uint64_t team;
        std::vector<std::string> settings;
        bool forms;
    } const cases[] = {
        {"100 threads", 100, {}, true},
        {"990 threads", 990, {}, false},
        {"1500 stacks of 64 KiB", 1500, {"OMP_STACKSIZE=64K"}, false},
        {"5000 stacks of 4 MiB", 5000, {"OMP_STACKSIZE=4M"}, false},
        {"5000 stacks of 8 MiB", 5000, {"OMP_STACKSIZE=8M"}, false},
        {"5000 stacks of 100 MiB", 5000, {"OMP_STACKSIZE=100M"}, false},
        {"3 stacks of 4095 MiB", 3, {"OMP_STACKSIZE=4095M"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const run = [&c](bool bound, std::uint64_t team) {
            std::vector<std::string> settings{team_size_in_one_width(team), "MALLOC_ARENA_MAX=1"};
            settings.insert(settings.end(), c.settings.begin(), c.settings.end());
            return run_with_settings(
                bound ? program_launch(PARSUM32_BOUNDED) : unbound_launch(PARSUM32_BOUNDED), settings);
        };
        Result const bound = run(true, c.team);
        Result const twin = run(false, c.team);
        if (formed(twin)) {
            EXPECT_TRUE(formed(bound)) << "forms without the bound, not with it: " << bound.err;
        }
        if (c.forms) {
            EXPECT_TRUE(formed(bound)) << bound.err;
            continue;
        }
        expect_refusal(bound, "parsum32", c.team);
        EXPECT_FALSE(formed(twin)) << "the team refused forms without the bound";
        std::uint64_t const largest = largest_named(bound.err);
        ASSERT_GT(largest, 0u) << bound.err;
        EXPECT_TRUE(formed(run(true, largest))) << "the largest named, " << largest << ", does not form";
        EXPECT_FALSE(formed(run(false, largest + 1)))
            << largest + 1 << ", one more than the largest named, forms without the bound";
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
