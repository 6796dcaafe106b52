#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "team_search.hpp"

namespace {

// The whole search against a system where exactly the teams up to largest
// form, each failed trial's count the given guess of it: how many trials it
// takes, and what it ends on.
struct SearchCase {
    const char* what;
    std::uint64_t requested;
    std::uint32_t largest;
    std::uint32_t first_guess;
    std::function<std::uint32_t(std::uint32_t tried)> guess_on_failure;
    int most_trials;
};

PRINT_CASE_AS_WHAT(SearchCase)

class Search : public testing::TestWithParam<SearchCase> {};

TEST_P(Search, EndsOnTheLargestThatFormsTryingEachSizeOnce) {
    SearchCase const& c = GetParam();
    team_search s = search_after_failure(c.requested, c.first_guess);
    int trials = 0;
    std::uint32_t tried_before = 0;
    for (std::uint32_t size = next_trial(s); size != 0; size = next_trial(s)) {
        ASSERT_LE(++trials, 64) << "no end";
        // Every trial lies strictly between what is known to form and to fail.
        ASSERT_GT(size, s.formed);
        ASSERT_LT(size, s.failed);
        ASSERT_NE(size, tried_before);
        tried_before = size;
        bool const forms = size <= c.largest;
        s = after_trial(s, size, forms, forms ? 0 : c.guess_on_failure(size));
    }
    EXPECT_EQ(s.formed, c.largest);
    EXPECT_LE(trials, c.most_trials);
}

std::uint32_t no_guess(std::uint32_t) {
    return 0;
}

INSTANTIATE_TEST_SUITE_P(
    TeamBound, Search,
    testing::Values(
        // A limit on threads: the count of the failed attempt is the answer,
        // seen to form and one more seen to fail.
        SearchCase{"counted exactly", 8000, 4043, 4043, [](std::uint32_t) { return 4043u; }, 2},
        // A count that runs ahead of what forms in a smaller team (memory
        // the larger team took) or behind it.
        SearchCase{"count too high", 8000, 3000, 4043, [](std::uint32_t) { return 3000u; }, 4},
        SearchCase{"count too low", 8000, 6000, 10, no_guess, 16},
        // A crash gives no count: halving alone.
        SearchCase{"no count", 1000000, 4060, 0, no_guess, 20},
        SearchCase{"only the calling thread", 50, 1, 0, no_guess, 6},
        SearchCase{"not even one", 50, 0, 0, no_guess, 7},
        SearchCase{"one short of the request", 9, 8, 0, no_guess, 4},
        // Beyond what omp_set_num_threads takes: the trials stay within an int.
        SearchCase{"4294967296", 4294967296u, 30000, 0, no_guess, 32},
        SearchCase{"the largest int forms", UINT64_MAX, LARGEST_TRIAL, 0, no_guess, 32},
        // A guess at or beyond the request is no guess.
        SearchCase{"guess beyond the request", 100, 40, 500, no_guess, 8}),
    case_name<SearchCase>);

TEST(TeamBound, ReadsTheTeamSizeAsTheRuntimeReadsTheSetting) {
    // As libgomp reads it: a list parted by commas, each element blanks, a
    // '+' or none, digits and blanks, a number from 1 to the runtime's long.
    // A text it does not take leaves it its default team (0 here), however
    // it starts.
    struct {
        char const* text;
        std::uint64_t size;
    } const cases[] = {{"8", 8},
                       {"00000040", 40},
                       {"  12,4", 12},
                       {" 12 , 4 ", 12},
                       {"+4", 4},
                       {"2147483648", 2147483648u},
                       {"9223372036854775807", 9223372036854775807u},
                       {"9223372036854775808", 0},
                       {"99999999999999999999999", 0},
                       {"9x", 0},
                       {"1e3", 0},
                       {"3.5", 0},
                       {"12abc", 0},
                       {"0x10", 0},
                       {"12,abc", 0},
                       {"12,", 0},
                       {"0", 0},
                       {"-4", 0},
                       {"", 0},
                       {" ", 0},
                       {"x", 0},
                       {nullptr, 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(team_size_of(c.text, 9223372036854775807u), c.size) << (c.text ? c.text : "(unset)");
    }
    // i386's long ends at 2^31 - 1.
    EXPECT_EQ(team_size_of("2147483647", 2147483647u), 2147483647u);
    EXPECT_EQ(team_size_of("2147483648", 2147483647u), 0u);
}

TEST(TeamBound, KnowsTheFormingStacksOverflowByWhereItFaulted) {
    // The stack pointer below where the team began to form (0x8000), a
    // fault within a page of it either way; a fault elsewhere, or a stack
    // pointer not below the frame, is not the forming stack's overflow.
    struct {
        std::uintptr_t at;
        std::uintptr_t sp;
        bool overflowed;
    } const cases[] = {{0x6000, 0x6000, true},  {0x5f80, 0x6000, true},  {0x5001, 0x6000, true},
                       {0x5000, 0x6000, true},  {0x4fff, 0x6000, false}, {0x6fff, 0x6000, true},
                       {0x7000, 0x6000, false}, {0x100, 0x6000, false},  {0x8000, 0x8000, false},
                       {0x6000, 0, false}};
    for (auto const& c : cases) {
        EXPECT_EQ(stack_overflowed(c.at, c.sp, 0x8000), c.overflowed) << std::hex << c.at << " " << c.sp;
    }
}

TEST(TeamBound, GuessesTheThreadsAskedForFirstWhereTheyWereCounted) {
    EXPECT_EQ(first_guess(failure::runtime_exit, 4043), 4043u);
    EXPECT_EQ(first_guess(failure::runtime_abort, 4043), 4043u);
    EXPECT_EQ(first_guess(failure::crashed, 17), 17u);
    EXPECT_EQ(first_guess(failure::stack_overflow, 17), 0u);
    // The search tries that guess first.
    EXPECT_EQ(next_trial(search_after_failure(8000, first_guess(failure::runtime_exit, 4043))), 4043u);
}

TEST(TeamBound, LeavesAShareOfAPoolToOthers) {
    struct {
        std::uint64_t size, in_use, largest;
    } const cases[] = {
        {25, 1, 25},               // a job's own pool, left whole
        {400, 1, 388},             // 12 left to others
        {8000, 1, 7750},           // 250 left
        {8000, 7900, 1},           // others hold what is left: a team of 1 takes no id
        {0, 5, 0},                 // no pool
        {4194304, 5000, 4058233},  // pid_max beside the machine's tasks
    };
    for (auto const& c : cases)
        EXPECT_EQ(largest_sharing(c.size, c.in_use), c.largest) << c.size << " " << c.in_use;
}

TEST(TeamBound, OnWindowsOnlyATrialThatSaysSoFormed) {
    EXPECT_TRUE(trial_formed(TRIAL_FORMED));
    for (std::uint32_t code :
         {TRIAL_FAILED, 0u, 1u, 3u, 0xc0000005u, 0xc00000fdu, 0x40010004u, trial_failed_code(4997)}) {
        EXPECT_FALSE(trial_formed(code)) << std::hex << code;
    }
    // A failed trial's guess comes back from its exit code; a crash, the
    // runtime's own exit or a code out of range carry none.
    for (std::uint32_t guess : {1u, 4997u, LARGEST_GUESS})
        EXPECT_EQ(trial_guess(trial_failed_code(guess)), guess);
    EXPECT_EQ(trial_failed_code(0), TRIAL_FAILED);
    EXPECT_EQ(trial_failed_code(LARGEST_GUESS + 1), TRIAL_FAILED);
    for (std::uint32_t code : {TRIAL_FAILED, TRIAL_FORMED, TRIAL_GUESSED, 1u, 3u, 0xc0000005u, 0xc00000fdu})
        EXPECT_EQ(trial_guess(code), 0u) << std::hex << code;
}

TEST(TeamBound, WritesTheTrialsSizeInTheWidthOfTheSettingsFirstElement) {
    struct {
        char const* value;
        std::uint32_t size;
        char const* becomes;  // null: it does not fit
    } const cases[] = {{"00005000", 642, "00000642"},
                       {"5000", 642, "0642"},
                       {"  8000,4", 642, "  0642,4"},
                       {"15", 15, "15"},
                       {"15", 100, nullptr},
                       {"9", 1, "1"},
                       {"", 1, nullptr},
                       {"abc", 1, nullptr},
                       {"1000", 9999, "9999"}};
    for (auto const& c : cases) {
        std::string value = c.value;
        bool const fits = write_first_team_size(value.data(), c.size);
        EXPECT_EQ(fits, c.becomes != nullptr) << c.value;
        EXPECT_EQ(value, fits ? c.becomes : c.value) << c.value;
        if (fits) {
            EXPECT_EQ(team_size_of(value.c_str()), c.size) << value;
        }
    }
    // Past a sign, in its digits.
    std::string value = "+5000";
    EXPECT_TRUE(write_first_team_size(value.data(), 642));
    EXPECT_EQ(value, "+0642");
}

TEST(TeamBound, TheLineNamesTheTeamTheCauseTheLargestAndTheLimits) {
    trial_record r;
    r.requested = 40;
    r.first = failure::runtime_exit;
    r.made = 24;
    char line[640];
    write_refusal({"parsum64", r, 24, true, "", "ulimit -u 30, pids.max 25 (cgroup /jobs)"}, line,
                  sizeof line);
    EXPECT_STREQ(
        line,
        "parsum64: a team of 40 threads cannot be formed: the OpenMP runtime gave up forming it, after "
        "asking for 24 new threads; the largest that can is 24 (OMP_NUM_THREADS); limits on threads "
        "here: ulimit -u 30, pids.max 25 (cgroup /jobs)");
    r.first = failure::runtime_abort;
    write_refusal({"parsum64", r, 24, true, "", ""}, line, sizeof line);
    EXPECT_NE(
        std::string(line).find("the OpenMP runtime aborted forming it, after asking for 24 new threads; "),
        std::string::npos)
        << line;
    r.first = failure::crashed;
    r.detail = SIGSEGV;
    write_refusal({"parsum64", r, 24, true, "", ""}, line, sizeof line);
    EXPECT_NE(
        std::string(line).find("the OpenMP runtime crashed forming it (SIGSEGV), after asking for 24 new "
                               "threads; "),
        std::string::npos)
        << line;
    // Not even a team of 1 formed: none, and why to look above.
    write_refusal({"parsum64", r, 0, true, "", ""}, line, sizeof line);
    EXPECT_NE(
        std::string(line).find("; the largest that can is none: not even a team of 1 forms, whatever its "
                               "size, so the runtime's own message above says why (OMP_NUM_THREADS)"),
        std::string::npos)
        << line;
    // Held back by a pool it shares: said where the largest reached it.
    r.first = failure::runtime_exit;
    r.room = 388;
    r.left = 12;
    write_refusal({"parsum64", r, 388, true, "", ""}, line, sizeof line);
    EXPECT_NE(
        std::string(line).find("; the largest that can is 388 beside the rest of the machine (the trials "
                               "try none larger, leaving 12 threads of a pool it shares to others) "),
        std::string::npos)
        << line;
    write_refusal({"parsum64", r, 300, true, "", ""}, line, sizeof line);
    EXPECT_NE(std::string(line).find("; the largest that can is 300 (OMP_NUM_THREADS)"), std::string::npos)
        << line;
    r.room = r.left = 0;
    r.first = failure::stack_overflow;
    r.requested = 4294967296u;
    write_refusal({"parsum32", r, 7000, false, "no further run could start", ""}, line, sizeof line);
    EXPECT_STREQ(
        line,
        "parsum32: a team of 4294967296 threads cannot be formed: the thread that forms it ran out of "
        "stack; the largest that can is at most 7000 (no further run could start) "
        "(OMP_NUM_THREADS)");
}

}  // namespace
