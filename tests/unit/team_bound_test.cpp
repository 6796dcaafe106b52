#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "team_bound.hpp"

namespace {

constexpr std::uint64_t NONE = UINT64_MAX;
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// A 64-bit Linux machine as this one reports itself: pid_max leaves 32542
// more threads, 70000 mappings, 8 MiB stacks, 8 MiB of main stack.
constexpr team_resources LINUX{32542, 70000, (std::uint64_t{1} << 47) - 100 * MIB, 8 * MIB, 8 * MIB - 8192};

struct BoundCase {
    const char* what;
    team_resources resources;
    std::uint64_t largest;
    const char* reason;  // in the line for a team one larger
};

PRINT_CASE_AS_WHAT(BoundCase)

class TeamBound : public testing::TestWithParam<BoundCase> {};

// The largest team is the calling thread and as many new threads as every
// limit leaves room for; one more is refused, naming the size and that limit.
TEST_P(TeamBound, RefusesOneMoreThanTheLargestTeam) {
    BoundCase const c = GetParam();
    char message[320] = "";
    EXPECT_EQ(largest_team(c.resources), c.largest);
    EXPECT_FALSE(refuse_team(c.largest, c.resources, message, sizeof message));
    EXPECT_FALSE(refuse_team(1, c.resources, message, sizeof message));
    EXPECT_TRUE(refuse_team(c.largest + 1, c.resources, message, sizeof message));
    std::string const line = message;
    EXPECT_EQ(line.find("a team of " + std::to_string(c.largest + 1) + " threads cannot be formed: "), 0u)
        << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find("the largest that can is " + std::to_string(c.largest)), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TeamBound,
    testing::Values(
        BoundCase{"threads", LINUX, 32543, "the system lets this process create 32542 more threads"},
        // Fewer threads left than the team asks for, but the address space
        // binds first: the line names it, not the threads.
        BoundCase{"address space below the threads",
                  {32481, NONE, 4000 * MIB, 8 * MIB, NONE},
                  497,
                  "497 thread stacks of 8192 KiB need more than the 4000 MiB of address space left"},
        BoundCase{"mappings", {NONE, 20001, NONE, 8 * MIB, NONE}, 10001, "vm.max_map_count"},
        // i386: 4 GiB of address space, 8 MiB stacks and their guard pages.
        BoundCase{"address space",
                  {NONE, NONE, 4000 * MIB, 8 * MIB, NONE},
                  497,
                  "thread stacks of 8192 KiB need more than the 4000 MiB of address space left"},
        // The runtime's start of the team takes a block a member on the main
        // stack (160 bytes on 64-bit, 112 on 32-bit): 512 KiB hold fewer
        // members than the threads allow.
        BoundCase{"forking stack",
                  {NONE, NONE, NONE, 512 * KIB, 512 * KIB},
                  sizeof(void*) == 8 ? 3276 : 4681,
                  "needs more than the 512 KiB of stack left to the thread that forms it"},
        // Nothing left at all: the calling thread alone still forms a team.
        BoundCase{"no new thread", {0, 0, 0, 8 * MIB, FORK_STACK_PER_MEMBER}, 1, "create 0 more threads"}),
    case_name<BoundCase>);

TEST(TeamBound, NamesTheLimitThatBindsNotTheFirstExceeded) {
    // parsum32 with 70000 threads on a machine with 32481 thread ids left.
    char message[320] = "";
    team_resources const i386{32481, NONE, 4000 * MIB, 8 * MIB, NONE};
    EXPECT_TRUE(refuse_team(70000, i386, message, sizeof message));
    EXPECT_EQ(
        std::string(message),
        "a team of 70000 threads cannot be formed: 69999 thread stacks of 8192 KiB need more than the 4000 "
        "MiB of address space left; the largest that can is 497 (OMP_NUM_THREADS)");
}

// OMP_STACKSIZE's form, as the runtime takes it (its OMP_DISPLAY_ENV shows
// what it made of each).
struct StackSizeCase {
    const char* what;
    const char* text;
    std::uint64_t bytes;
    std::uint64_t largest = UINT64_MAX;  // what the runtime's unsigned long holds
};

PRINT_CASE_AS_WHAT(StackSizeCase)

class StackSize : public testing::TestWithParam<StackSizeCase> {};

TEST_P(StackSize, ReadsTheSettingsForm) {
    EXPECT_EQ(stack_size_setting(GetParam().text, GetParam().largest), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    TeamBound, StackSize,
    testing::Values(StackSizeCase{"gigabytes", "1G", 1024 * MIB}, StackSizeCase{"megabytes", "16M", 16 * MIB},
                    StackSizeCase{"lower case with spaces", " 16 m ", 16 * MIB},
                    StackSizeCase{"kilobytes without a unit", "64", 64 * KIB},
                    StackSizeCase{"kilobytes", "512k", 512 * KIB}, StackSizeCase{"bytes", "16384B", 16384},
                    StackSizeCase{"bytes below the least", "4096b", 4096},
                    StackSizeCase{"a tab", "\t2 K", 2 * KIB}, StackSizeCase{"unknown unit", "16x", 0},
                    StackSizeCase{"two letters", "16mb", 0}, StackSizeCase{"empty", "", 0},
                    StackSizeCase{"no number", "M", 0}, StackSizeCase{"negative", "-5", 0},
                    StackSizeCase{"zero", "0", 0}, StackSizeCase{"unset", nullptr, 0},
                    StackSizeCase{"more digits than 64 bits hold", "99999999999999999999", 0},
                    StackSizeCase{"beyond 64 bits once scaled", "17179869184G", 0},
                    StackSizeCase{"the largest that fits", "17179869183G", 17179869183 * 1024 * MIB},
                    // A 32-bit unsigned long, as on i386 and Windows.
                    StackSizeCase{"4095 MiB in 32 bits", "4095M", 4095 * MIB, UINT32_MAX},
                    StackSizeCase{"4 GiB in 32 bits", "4G", 0, UINT32_MAX},
                    StackSizeCase{"the last KiB in 32 bits", "4194303K", 4194303 * KIB, UINT32_MAX},
                    StackSizeCase{"one KiB more in 32 bits", "4194304K", 0, UINT32_MAX}),
    case_name<StackSizeCase>);

// Which setting the runtime's threads get, from the environment. The
// environment is changed while no other thread runs: each test is a process
// of its own, and this one starts none.
TEST(TeamBound, ThreadStacksFollowTheRuntimesSettings) {
    struct {
        const char* omp;
        const char* gomp;
        std::uint64_t stack;
    } const cases[] = {
        {nullptr, nullptr, 8 * MIB},  // the system's default
        {"1G", nullptr, 1024 * MIB}, {nullptr, "64", 64 * KIB},
        {"1G", "64", 1024 * MIB},  // OMP_STACKSIZE wins
        {"16x", "64", 64 * KIB},   // a setting of another form is passed over
        {"8k", "64", 8 * MIB},     // one below the least gives the default
        {"16x", "16y", 8 * MIB},
    };
    for (auto const& c : cases) {
        for (auto [name, value] : {std::pair{"OMP_STACKSIZE", c.omp}, std::pair{"GOMP_STACKSIZE", c.gomp}}) {
            if (value != nullptr) {
                setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
            } else {
                unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
            }
        }
        EXPECT_EQ(runtime_thread_stack(8 * MIB), c.stack)
            << "OMP_STACKSIZE=" << (c.omp ? c.omp : "(unset)")
            << " GOMP_STACKSIZE=" << (c.gomp ? c.gomp : "(unset)");
    }
    unsetenv("OMP_STACKSIZE");   // NOLINT(concurrency-mt-unsafe)
    unsetenv("GOMP_STACKSIZE");  // NOLINT(concurrency-mt-unsafe)
}

TEST(TeamBound, TheLineFitsTheBufferItIsGiven) {
    char message[24];
    EXPECT_TRUE(refuse_team(1000000, LINUX, message, sizeof message));
    EXPECT_EQ(std::string(message), "a team of 1000000 threa");
}

}  // namespace
