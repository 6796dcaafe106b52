#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_sum.hpp"
#include "case_name.hpp"
#include "known_values.hpp"
#include "sum_range.hpp"
#include "sum_worker.hpp"
#include "vcomp.hpp"

namespace {

class Variant : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!variant().supported()) GTEST_SKIP() << variant().name << " is not supported by this CPU";
    }
    static block_sum_variant const& variant() { return BLOCK_SUM_VARIANTS[GetParam()]; }
};

// Block starts that matter to vector code: the range's own first index,
// starts off every lane boundary, starts whose partial wraps at once, the end
// of the summed range and the top of the 64-bit range.
struct Start {
    const char* what;
    std::int64_t first;
};
constexpr Start STARTS[] = {
    {"SUM_FIRST", SUM_FIRST},
    {"2", 2},
    {"3", 3},
    {"7", 7},
    {"negative", -37},
    {"wrapping partial", TWO_POW_62 + 5},
    {"near SUM_LAST", SUM_LAST - 130},
    {"near INT64_MAX", INT64_MAX - 130},
};

// 0 to 130 indices: empty, one, and every length around each vector width
// (2, 4, 8 lanes) and several rounds of i386's 4 pairs (up to 8 x 4), one of
// x86-64's widest (8 x 12), and several of NEON's (2 x 15).
constexpr std::int64_t LONGEST = 130;

TEST_P(Variant, MatchesTheScalarLoopOnEveryShortBlock) {
    for (Start const& s : STARTS) {
        for (std::int64_t length = 0; length <= LONGEST; ++length) {
            std::int64_t const last = s.first + length - 1;
            ASSERT_EQ(variant().sum(s.first, last), length == 0 ? 0 : block_sum_scalar(s.first, last))
                << variant().name << " from " << s.what << ", " << length << " indices";
        }
    }
}

// Blocks that end exactly on the summed range's last index and on the top of
// the 64-bit range, where an index one past the last no longer fits; their
// lengths reach around the longest round too, SVE's 2048 bits (32 lanes) by
// 15 pairs.
TEST_P(Variant, EndsOnSumLastAndOnInt64Max) {
    for (std::int64_t last : {SUM_LAST, INT64_MAX}) {
        for (std::int64_t length : {1, 2, 47, 48, 49, 479, 480, 481, 961, 1000, 100003}) {
            std::int64_t const first = last - length + 1;
            EXPECT_EQ(variant().sum(first, last), block_sum_scalar(first, last)) << last << ", " << length;
        }
    }
}

TEST_P(Variant, LongBlockWithAWrappingPartial) {
    std::int64_t const first = TWO_POW_62 - 1234567;
    std::int64_t const last = first + 3000017;
    EXPECT_EQ(variant().sum(first, last), block_sum_scalar(first, last));
}

// The whole range through this variant on the default team, as main runs it.
TEST_P(Variant, FullRangeTotal) {
    alignas(8) std::int64_t total = 0;
    block_sum_function const sum = variant().sum;
#pragma omp parallel
    sum_range_worker(SUM_FIRST, SUM_LAST, sum, &total);
    EXPECT_EQ(total, FULL_TOTAL);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Variant, testing::Range(0, BLOCK_SUM_VARIANT_COUNT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(BLOCK_SUM_VARIANTS[info.param].name);
                         });

// What a CPU reports, by the names of the variants it can run, and the
// variant it must get: the best it supports, the generic one where none.
struct ChoiceCase {
    const char* what;
    std::vector<std::string> supported;
    const char* chosen;
};

PRINT_CASE_AS_WHAT(ChoiceCase)

class Choice : public testing::TestWithParam<ChoiceCase> {};

int index_of(std::string const& name) {
    for (int v = 0; v < BLOCK_SUM_VARIANT_COUNT; ++v) {
        if (name == BLOCK_SUM_VARIANTS[v].name) return v;
    }
    return -1;
}

TEST_P(Choice, TakesTheBestVariantTheCpuSupports) {
    ChoiceCase const& c = GetParam();
    if (index_of(c.chosen) < 0) GTEST_SKIP() << c.chosen << " is not built for this target";
    bool supported[16] = {};
    ASSERT_LE(BLOCK_SUM_VARIANT_COUNT, 16);
    for (std::string const& name : c.supported) {
        if (index_of(name) >= 0) supported[index_of(name)] = true;
    }
    EXPECT_STREQ(BLOCK_SUM_VARIANTS[first_supported_variant(supported, BLOCK_SUM_VARIANT_COUNT)].name,
                 c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, Choice,
    testing::Values(ChoiceCase{"AVX-512", {"avx512", "avx2", "sse2", "generic"}, "avx512"},
                    ChoiceCase{"AVX2", {"avx2", "sse2", "generic"}, "avx2"},
                    ChoiceCase{"SSE2", {"sse2", "generic"}, "sse2"},
                    ChoiceCase{"no SSE2", {"generic"}, "generic"},
                    ChoiceCase{"nothing reported", {}, "generic"},
                    ChoiceCase{"AVX-512 alone", {"avx512"}, "avx512"},
                    ChoiceCase{"SVE", {"sve", "neon", "generic"}, "sve"},
                    ChoiceCase{"NEON", {"neon", "generic"}, "neon"}),
    case_name<ChoiceCase>);

TEST(Kernel, TheLastVariantRunsAnywhere) {
    EXPECT_STREQ(BLOCK_SUM_VARIANTS[BLOCK_SUM_VARIANT_COUNT - 1].name, "generic");
}

}  // namespace
