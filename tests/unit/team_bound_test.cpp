#include <cstdint>
#include <string>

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
    EXPECT_EQ(team_cannot_form(c.largest, c.resources, message, sizeof message), 0u);
    EXPECT_EQ(team_cannot_form(1, c.resources, message, sizeof message), 0u);
    EXPECT_EQ(team_cannot_form(c.largest + 1, c.resources, message, sizeof message), c.largest);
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
        BoundCase{"mappings", {NONE, 20001, NONE, 8 * MIB, NONE}, 10001, "vm.max_map_count"},
        // i386: 4 GiB of address space, 8 MiB stacks and their guard pages.
        BoundCase{"address space",
                  {NONE, NONE, 4000 * MIB, 8 * MIB, NONE},
                  4000 * MIB / (8 * MIB + 65536) + 1,
                  "thread stacks of 8192 KiB need more than the 4000 MiB of address space left"},
        // The runtime's start of the team takes a block a member on the main
        // stack: 512 KiB hold fewer members than the threads allow.
        BoundCase{"forking stack",
                  {NONE, NONE, NONE, 512 * KIB, 512 * KIB},
                  512 * KIB / FORK_STACK_PER_MEMBER,
                  "needs more than the 512 KiB of stack left to the thread that forms it"},
        // Nothing left at all: the calling thread alone still forms a team.
        BoundCase{"no new thread", {0, 0, 0, 8 * MIB, FORK_STACK_PER_MEMBER}, 1, "create 0 more threads"}),
    case_name<BoundCase>);

TEST(TeamBound, TheLineFitsTheBufferItIsGiven) {
    char message[24];
    EXPECT_EQ(team_cannot_form(1000000, LINUX, message, sizeof message), 32543u);
    EXPECT_EQ(std::string(message), "a team of 1000000 threa");
}

}  // namespace
