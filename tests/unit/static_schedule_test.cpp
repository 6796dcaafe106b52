/*
 * Checks how a loop's iterations are divided among a team, and how a body is forked onto one. The
 * parameterised test turns each block's bounds into zero-based iteration numbers and ticks them
 * off one by one, while the full-range test checks just that the bounds chain from member to
 * member. A third test runs the same loops under OpenMP's own static schedule and compares the
 * blocks, and the last counts how often a forked body runs. Bounds are inclusive throughout, and
 * an empty block is one whose first index lies past its last in the loop's direction.
 */
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "static_schedule.hpp"
#include "sum_range.hpp"
#include "vcomp.hpp"

namespace {

// The bounds are inclusive and step may be negative but not 0. The last index need not be one the
// loop reaches.
struct SplitCase {
    std::int64_t first;
    std::int64_t last;
    std::int64_t step;
    std::uint32_t team_size;
};

// The index keeps names unique, since several cases share a team size. The bounds stay out because
// a minus sign is not allowed in a test name.
std::string name_of(const testing::TestParamInfo<SplitCase>& info) {
    return "case" + std::to_string(info.index) + "_team" + std::to_string(info.param.team_size);
}

// Zero-based iteration of index i, and back, in unsigned arithmetic so the
// ends of the 64-bit range are safe.
std::uint64_t iteration_of(SplitCase const& c, std::int64_t i) {
    // In a downward loop both differences wrap, so each is negated before dividing: from 100 to -3
    // by -2, 103 / 2 gives iteration 51. An index between grid points rounds down.
    auto const d = static_cast<std::uint64_t>(i) - static_cast<std::uint64_t>(c.first);
    auto const s = static_cast<std::uint64_t>(c.step);
    // cppcheck-suppress zerodivcond ; no case has step 0
    return c.step > 0 ? d / s : (0 - d) / (0 - s);
}

std::int64_t grid_point(SplitCase const& c, std::uint64_t k) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(c.first) +
                                     k * static_cast<std::uint64_t>(c.step));
}

std::uint64_t trip_count(SplitCase const& c) {
    // An empty loop must be caught before the subtraction, which would wrap to a huge distance.
    if (c.step > 0 ? c.first > c.last : c.first < c.last) {
        return 0;
    }
    // From -7 to 93 by 3 the last iteration is 100 / 3 = 33, so there are 34.
    return iteration_of(c, c.last) + 1;
}

bool is_empty(SplitCase const& c, std::int64_t lo, std::int64_t hi) {
    return c.step > 0 ? lo > hi : lo < hi;
}

class StaticSplit : public testing::TestWithParam<SplitCase> {};

// Every iteration is claimed by exactly one member, the members' blocks follow
// each other in member order, and the sizes are libgomp's: q + 1 for members
// below r, q for the rest, empty blocks in the one normalised shape.
TEST_P(StaticSplit, BlocksAreContiguousDisjointCoveringAndBalanced) {
    SplitCase const c = GetParam();
    std::uint64_t const n = trip_count(c);
    // One flag per iteration, initially false, so a case's trip count has to stay small enough to
    // allocate and walk.
    std::vector<std::atomic<bool>> claimed(n);
    std::uint64_t next = 0;  // zero-based iteration where the next block must begin
    for (std::uint32_t member = 0; member < c.team_size; ++member) {
        // 0 and 0 form a block of one iteration in either direction, so a call that left them
        // unwritten would fail the empty check below.
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        static_block(c.first, c.last, c.step, c.team_size, member, &lo, &hi);
        // 1000 iterations on 7 members are 142 each with 6 over: members 0 to 5 take 143 and
        // member 6 takes 142.
        std::uint64_t const expected = n / c.team_size + (member < n % c.team_size ? 1 : 0);
        SCOPED_TRACE("member " + std::to_string(member));
        if (expected == 0) {
            EXPECT_TRUE(is_empty(c, lo, hi));
            EXPECT_EQ(lo, c.step > 0 ? 1 : 0);
            EXPECT_EQ(hi, c.step > 0 ? 0 : 1);
            continue;
        }
        ASSERT_FALSE(is_empty(c, lo, hi));
        std::uint64_t const k_lo = iteration_of(c, lo);
        std::uint64_t const k_hi = iteration_of(c, hi);
        ASSERT_EQ(k_lo, next) << "not contiguous";
        // The division in iteration_of hides an index off the grid, so it is converted back: 93 in
        // the loop from -7 by 3 gives iteration 33, whose index is 92.
        ASSERT_EQ(grid_point(c, k_hi), hi) << "last index not on the loop's grid";
        // Keeps the index into claimed in range, so it has to stop the test before the loop.
        ASSERT_LT(k_hi, n);
        std::uint64_t count = 0;
        for (std::uint64_t k = k_lo; k <= k_hi; ++k) {
            ASSERT_FALSE(claimed[k].exchange(true)) << "iteration " << k << " given twice";
            ++count;
        }
        EXPECT_EQ(count, expected);
        next += count;
    }
    EXPECT_EQ(next, n) << "not every iteration covered";
}

INSTANTIATE_TEST_SUITE_P(Schedule, StaticSplit,
                         testing::Values(SplitCase{1, 1000, 1, 1}, SplitCase{1, 1000, 1, 2},
                                         SplitCase{1, 1000, 1, 3}, SplitCase{1, 1000, 1, 4},
                                         SplitCase{1, 1000, 1, 7}, SplitCase{1, 1001, 1, 7},  // n % team == 0
                                         SplitCase{1, 5, 1, 16},     // more members than iterations
                                         SplitCase{1, 1, 1, 3},      // one iteration
                                         SplitCase{5, 4, 1, 3},      // empty loop
                                         SplitCase{-7, 93, 3, 4},    // step > 1, last not on the grid
                                         SplitCase{100, -3, -2, 7},  // downward loop
                                         SplitCase{INT64_MAX - 20, INT64_MAX, 1,
                                                   4},  // last at the top of the range
                                         SplitCase{INT64_MIN, INT64_MIN + 20, 1, 3}),
                         name_of);

TEST(StaticSplit, FullRangeSplitsExactlyAndHasNoGaps) {
    constexpr std::int64_t FIRST = SUM_FIRST;
    constexpr std::int64_t LAST = SUM_LAST;
    // The loop is too long to tick off by iteration, so each block must start right after the one
    // before and the last must end at LAST.
    for (std::uint32_t team : {1u, 2u, 3u, 4u, 7u, 15u, 64u}) {
        std::int64_t expected_first = FIRST;
        for (std::uint32_t member = 0; member < team; ++member) {
            std::int64_t lo = 0;
            std::int64_t hi = 0;
            static_block(FIRST, LAST, 1, team, member, &lo, &hi);
            std::int64_t const size = hi - lo + 1;
            EXPECT_EQ(lo, expected_first);
            EXPECT_TRUE(size == (LAST / team) || size == (LAST / team) + 1) << size;
            expected_first = hi + 1;
        }
        EXPECT_EQ(expected_first, LAST + 1) << "team " << team;
    }
}

// The layer must cut exactly as the runtime's own schedule(static) does, so
// code that mixes the two sees the same blocks.
TEST(StaticSplit, MatchesTheRuntimesOwnStaticSchedule) {
    for (int team : {1, 2, 3, 4, 7, 13}) {
        for (std::int64_t last : {0, 1, 6, 100, 1001}) {
            // The runtime's bounds start as the empty range 1 to 0, which remains for a member
            // that gets no iterations, as when 13 members share 6. Each member writes just its own
            // elements, so no lock is needed.
            std::vector<std::int64_t> runtime_first(team, 1), runtime_last(team, 0);
            std::vector<std::int64_t> layer_first(team), layer_last(team);
            int actual_team = 0;
#pragma omp parallel num_threads(team)
            {
                int const me = omp_get_thread_num();
#pragma omp single
                actual_team = omp_get_num_threads();
                // Declared inside the region, so each member has its own and records the first
                // index it is handed.
                bool seen = false;
#pragma omp for schedule(static)
                for (std::int64_t i = 1; i <= last; ++i) {
                    if (!seen) runtime_first[me] = i;
                    seen = true;
                    runtime_last[me] = i;
                }
                vcomp::_vcomp_for_static_simple_init_i8(1, last, 1, 1, &layer_first[me], &layer_last[me]);
                vcomp::_vcomp_for_static_end();
            }
            // A runtime may grant fewer threads than requested, and the split would then be for
            // another team size. The check waits until here because a failed ASSERT returns, which
            // may not leave a parallel region.
            ASSERT_EQ(actual_team, team);
            for (int m = 0; m < team; ++m) {
                SCOPED_TRACE("team " + std::to_string(team) + " last " + std::to_string(last) + " member " +
                             std::to_string(m));
                // Emptiness is compared by itself, as two empty blocks may carry different bounds.
                EXPECT_EQ(layer_first[m] > layer_last[m], runtime_first[m] > runtime_last[m]);
                if (runtime_first[m] <= runtime_last[m]) {
                    EXPECT_EQ(layer_first[m], runtime_first[m]);
                    EXPECT_EQ(layer_last[m], runtime_last[m]);
                }
            }
        }
    }
}

TEST(Fork, RunsTheBodyOnceOnEveryMemberOfTheDefaultTeam) {
    // The body is a lambda without captures, so what it records must live in statics. They outlast
    // a run of the test and are reset for a repeated one.
    static std::atomic<int> runs;
    static std::atomic<int> team;
    runs = 0;
    std::int64_t arg = 42;
    static std::atomic<std::int64_t*> seen_arg;
    seen_arg = nullptr;
    vcomp::_vcomp_fork(
        1, 1,
        [](std::int64_t* a) {
            runs.fetch_add(1);
            team = omp_get_num_threads();
            seen_arg = a;
        },
        &arg);
    // The plain reads here rely on the fork returning after its members have finished.
    EXPECT_EQ(runs.load(), omp_get_max_threads());
    EXPECT_EQ(team.load(), omp_get_max_threads());
    EXPECT_EQ(seen_arg.load(), &arg);
}

}  // namespace
