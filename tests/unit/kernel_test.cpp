#include <omp.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "block_sum.hpp"
#include "case_name.hpp"
#include "known_values.hpp"
#include "sum_range.hpp"
#include "sum_worker.hpp"
#include "vcomp.hpp"

namespace {

struct BlockCase {
    const char* what;
    std::int64_t first;
    std::int64_t last;
};

PRINT_CASE_AS_WHAT(BlockCase)

class ScalarBlockSum : public testing::TestWithParam<BlockCase> {};

TEST_P(ScalarBlockSum, AddsEveryIndexMinusOne) {
    BlockCase const c = GetParam();
    EXPECT_EQ(block_sum_scalar(c.first, c.last), series_sum(c.first, c.last)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Kernel, ScalarBlockSum,
                         testing::Values(BlockCase{"index 1 contributes 0", 1, 1},
                                         BlockCase{"one index", 7, 7},
                                         BlockCase{"last index contributes SUM_LAST - 1", SUM_LAST, SUM_LAST},
                                         BlockCase{"small block", 1, 1000},
                                         BlockCase{"negative indices", -500, 20},
                                         BlockCase{"partial wraps", TWO_POW_62, TWO_POW_62 + 7},
                                         BlockCase{"top of the range", INT64_MAX - 9, INT64_MAX},
                                         BlockCase{"bottom of the range", INT64_MIN, INT64_MIN + 9}),
                         case_name<BlockCase>);

struct TeamCase {
    std::int64_t first;
    std::int64_t last;
    int team_size;
};

class TeamSum : public testing::TestWithParam<TeamCase> {};

// Whatever the team size and however the members finish, total gains the sum
// of the range, wrapped, and the kernel adds to what total held.
TEST_P(TeamSum, AddsTheRangeIntoTotal) {
    TeamCase const c = GetParam();
    for (std::int64_t start : {std::int64_t{0}, std::int64_t{-3}, INT64_MAX}) {
        alignas(8) std::int64_t total = start;
#pragma omp parallel num_threads(c.team_size)
        sum_range_worker(c.first, c.last, block_sum, &total);
        std::uint64_t const expected = static_cast<std::uint64_t>(start) + series_sum(c.first, c.last);
        EXPECT_EQ(static_cast<std::uint64_t>(total), expected) << "start " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, TeamSum,
    testing::Values(TeamCase{1, 100000, 1}, TeamCase{1, 100000, 2}, TeamCase{1, 100000, 3},
                    TeamCase{1, 100000, 4}, TeamCase{1, 100000, 7},
                    TeamCase{1, 5, 16},  // a team larger than the range
                    TeamCase{1, 1, 4}, TeamCase{TWO_POW_62, TWO_POW_62 + 99, 3},  // every partial wraps
                    TeamCase{SUM_LAST - 999, SUM_LAST, 7}),
    [](const testing::TestParamInfo<TeamCase>& info) {
        return "case" + std::to_string(info.index) + "_team" + std::to_string(info.param.team_size);
    });

// A block sum that counts its calls and says every block sums to 1, so that
// each addition into total shows in it, an empty block's as much as any.
std::atomic<int> block_sums{0};

std::uint64_t counted_block_sum(std::int64_t, std::int64_t) {
    block_sums.fetch_add(1);
    return 1;
}

// Of a team of 16 over 5 indices, 11 members get empty blocks: they neither
// sum nor touch total.
TEST(Kernel, MembersWithEmptyBlocksNeitherSumNorAddToTotal) {
    block_sums = 0;
    alignas(8) std::int64_t total = 0;
#pragma omp parallel num_threads(16)
    sum_range_worker(1, 5, counted_block_sum, &total);
    EXPECT_EQ(block_sums.load(), 5);
    EXPECT_EQ(total, 5);
}

// The whole range, as main runs it: the default team through the fork.
TEST(Kernel, FullRangeOnTheDefaultTeam) {
    alignas(8) std::int64_t total = 0;
    vcomp::_vcomp_fork(1, 1, sum_worker, &total);
    EXPECT_EQ(total, FULL_TOTAL);
}

// One member: its partial passes the top of the unsigned range twice.
TEST(Kernel, FullRangeOnOneMember) {
    alignas(8) std::int64_t total = 0;
    vcomp::_vcomp_fork(0, 1, sum_worker, &total);
    EXPECT_EQ(total, FULL_TOTAL);
}

}  // namespace
