#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "place_claims.hpp"

namespace {

struct ClaimCase {
    const char* what;
    std::uint32_t team;
    std::uint32_t cpus;
    std::vector<int> arrivals;  // the CPU each claim asks for, in turn
    std::vector<bool> taken;    // whether each is granted
};

PRINT_CASE_AS_WHAT(ClaimCase)

class PlaceClaims : public testing::TestWithParam<ClaimCase> {};

TEST_P(PlaceClaims, GrantEachCpuItsShareAndTheRestOneMore) {
    ClaimCase const& c = GetParam();
    static place_claims claims;
    clear_claims(claims);
    std::vector<bool> taken;
    for (int cpu : c.arrivals) taken.push_back(claim_place(claims, cpu, c.team, c.cpus));
    EXPECT_EQ(taken, c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Members, PlaceClaims,
    testing::Values(
        ClaimCase{"one a CPU", 4, 4, {0, 0, 1, 2, 3, 3}, {true, false, true, true, true, false}},
        ClaimCase{"fewer members than CPUs", 3, 4, {2, 2, 0}, {true, false, true}},
        ClaimCase{"two a CPU", 8, 4, {0, 0, 0, 1}, {true, true, false, true}},
        // 6 on 4: one each, and two CPUs one more.
        ClaimCase{"two CPUs one more",
                  6,
                  4,
                  {0, 0, 0, 1, 1, 2, 2, 3},
                  {true, true, false, true, true, true, false, true}},
        ClaimCase{"CPUs outside the table", 4, 4, {-1, MOST_PLACES, MOST_PLACES - 1}, {false, false, true}},
        ClaimCase{"no CPUs", 4, 0, {0}, {false}}),
    case_name<ClaimCase>);

// Members claiming at once, all arriving on one CPU and each that is turned
// away trying the next in turn, as a team larger than its CPUs spreads: no
// member lost, none twice, every CPU its share and the rest one more.
TEST(PlaceClaims, HoldEvenlyWhenClaimedAtOnce) {
    constexpr std::uint32_t TEAM = 64;
    constexpr std::uint32_t CPUS = 6;
    static place_claims claims;
    for (int round = 0; round < 20; ++round) {
        clear_claims(claims);
        // Released together, and asleep until then: 64 threads spinning on a
        // flag would starve the thread that makes them on a busy machine.
        std::latch go{1};
        std::atomic<int> placed{0};
        std::vector<std::thread> members;
        for (std::uint32_t m = 0; m < TEAM; ++m) {
            members.emplace_back([&] {
                go.wait();
                for (std::uint32_t k = 0; k < CPUS; ++k) {
                    if (claim_place(claims, static_cast<int>(k), TEAM, CPUS)) {
                        placed.fetch_add(1);
                        return;
                    }
                }
            });
        }
        go.count_down();
        for (auto& t : members) t.join();
        EXPECT_EQ(placed.load(), static_cast<int>(TEAM));
        std::uint32_t fuller = 0;
        for (std::uint32_t k = 0; k < CPUS; ++k) {
            std::uint32_t const held = claims.held[k].load();
            EXPECT_TRUE(held == TEAM / CPUS || held == TEAM / CPUS + 1) << held << " on CPU " << k;
            fuller += held > TEAM / CPUS ? 1 : 0;
        }
        EXPECT_EQ(fuller, TEAM % CPUS);
    }
}

}  // namespace
