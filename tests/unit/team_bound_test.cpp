#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "team_bound.hpp"

namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// Resources with no limit but those set, and 8 MiB thread stacks.
team_resources unlimited_but(void (*set)(team_resources&)) {
    team_resources r = UNLIMITED_RESOURCES;
    r.thread_stack_bytes = 8 * MIB;
    set(r);
    return r;
}

// A 64-bit Linux machine as this one reports itself: pid_max leaves 32542
// more threads, 70000 mappings, 8 MiB stacks, 8 MiB of main stack.
team_resources const LINUX = unlimited_but([](team_resources& r) {
    r.threads_max_left = 190000;
    r.pid_max_left = 32542;
    r.mappings_left = 70000;
    r.address_space_left = (std::uint64_t{1} << 47) - 100 * MIB;
    r.forking_stack_left = 8 * MIB - 8192;
});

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
    char message[480] = "";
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
        BoundCase{"pid max", LINUX, 32543,
                  "the process ids left below kernel.pid_max leave room for 32542 more"},
        BoundCase{"threads max", unlimited_but([](team_resources& r) { r.threads_max_left = 19; }), 20,
                  "the system's limit on threads (kernel.threads-max) leaves room for 19 more threads"},
        BoundCase{"cgroup", unlimited_but([](team_resources& r) {
                      r.cgroup_pids_left = 19;
                      std::strcpy(r.cgroup, "/user.slice/user-1000.slice");
                  }),
                  20, "the pids.max of cgroup /user.slice/user-1000.slice leaves room for 19 more threads"},
        BoundCase{"process limit", unlimited_but([](team_resources& r) { r.nproc_left = 9; }), 10,
                  "this user's limit on processes (RLIMIT_NPROC, ulimit -u) leaves room for 9 more threads"},
        // Fewer threads left than the team asks for, but the address space
        // binds first: the line names it, not the threads.
        BoundCase{"address space below the threads", unlimited_but([](team_resources& r) {
                      r.pid_max_left = 32481;
                      r.address_space_left = 4000 * MIB;
                  }),
                  497, "497 thread stacks of 8192 KiB need more than the 4000 MiB of address space left"},
        BoundCase{"mappings", unlimited_but([](team_resources& r) { r.mappings_left = 20001; }), 10001,
                  "vm.max_map_count"},
        // LLVM's runtime: each stack 128 bytes more than the one before.
        // 4000 MiB hold 25600 stacks of 96 KiB and their guard without growth,
        // and 6916 with it: n (96 KiB + 64 KiB) + 64 n(n - 1) <= 4000 MiB.
        BoundCase{"stacks that grow", unlimited_but([](team_resources& r) {
                      r.address_space_left = 4000 * MIB;
                      r.thread_stack_bytes = 96 * KIB;
                      r.thread_stack_growth = 128;
                  }),
                  6917, "6917 thread stacks of 96 KiB need more than the 4000 MiB"},
        // Thread stacks count against RLIMIT_DATA, their guards do not: 100
        // MiB less the 292 KiB in use hold 12 stacks of 8 MiB.
        BoundCase{"data", unlimited_but([](team_resources& r) { r.data_left = 100 * MIB - 292 * KIB; }), 13,
                  "the process's limit on data (RLIMIT_DATA, ulimit -d), which thread stacks count against, "
                  "leaves room for 12 more of 8192 KiB"},
        // GCC's start of the team takes a block a member on the main stack
        // (128 bytes on 64-bit): 512 KiB hold fewer members than the threads
        // allow. LLVM's takes none, and the stack never binds.
        BoundCase{"forking stack", unlimited_but([](team_resources& r) {
                      r.forking_stack_left = 512 * KIB;
                      r.fork_stack_per_member = 128;
                      r.pid_max_left = 32542;
                  }),
                  4096, "needs more than the 512 KiB of stack left to the thread that forms it"},
        BoundCase{"forking stack that takes nothing a member", unlimited_but([](team_resources& r) {
                      r.forking_stack_left = 64 * KIB;
                      r.fork_stack_per_member = 0;
                      r.pid_max_left = 32542;
                  }),
                  32543, "the process ids left below kernel.pid_max leave room for 32542 more"},
        // Nothing left at all: the calling thread alone still forms a team.
        BoundCase{"no new thread", unlimited_but([](team_resources& r) {
                      r.pid_max_left = 0;
                      r.mappings_left = 0;
                      r.address_space_left = 0;
                      r.fork_stack_per_member = 80;
                      r.forking_stack_left = 80;
                  }),
                  1, "leave room for 0 more threads"}),
    case_name<BoundCase>);

TEST(TeamBound, NamesTheLimitThatBindsNotTheFirstExceeded) {
    // parsum32 with 70000 threads on a machine with 32481 thread ids left.
    char message[480] = "";
    team_resources const i386 = unlimited_but([](team_resources& r) {
        r.pid_max_left = 32481;
        r.address_space_left = 4000 * MIB;
    });
    EXPECT_TRUE(refuse_team(70000, i386, message, sizeof message));
    EXPECT_EQ(
        std::string(message),
        "a team of 70000 threads cannot be formed: 69999 thread stacks of 8192 KiB need more than the 4000 "
        "MiB of address space left; the largest that can is 497 (OMP_NUM_THREADS)");
}

TEST(TeamBound, StacksThatFit) {
    constexpr std::uint64_t GUARD = THREAD_STACK_GUARD;
    EXPECT_EQ(stacks_that_fit(10 * (MIB + GUARD), MIB, 0), 10u);
    EXPECT_EQ(stacks_that_fit(10 * (MIB + GUARD) - 1, MIB, 0), 9u);
    // 3 stacks growing by 100: 3 each + 0 + 100 + 200.
    EXPECT_EQ(stacks_that_fit(3 * (MIB + GUARD) + 300, MIB, 100), 3u);
    EXPECT_EQ(stacks_that_fit(3 * (MIB + GUARD) + 299, MIB, 100), 2u);
    EXPECT_EQ(stacks_that_fit(UNLIMITED, MIB, 100), UNLIMITED);
    EXPECT_EQ(stacks_that_fit(0, MIB, 0), 0u);
    EXPECT_EQ(stacks_that_fit(UINT64_MAX - 1, UINT64_MAX, UINT64_MAX), 0u);
    // Growth so large that m(m - 1)/2 x growth would wrap.
    EXPECT_EQ(stacks_that_fit(UINT64_MAX - 1, 0, UINT64_MAX / 4), 3u);
}

TEST(TeamBound, NoLimitAtAllRefusesNothing) {
    char message[480] = "";
    team_resources const none = UNLIMITED_RESOURCES;
    EXPECT_EQ(largest_team(none), UNLIMITED);
    EXPECT_FALSE(refuse_team(UINT64_MAX, none, message, sizeof message));
}

TEST(TeamBound, TheLineFitsTheBufferItIsGiven) {
    char message[24];
    EXPECT_TRUE(refuse_team(1000000, LINUX, message, sizeof message));
    EXPECT_EQ(std::string(message), "a team of 1000000 threa");
}

}  // namespace
