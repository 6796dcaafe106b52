/*
 * Checks the turning of 64-bit counts of 100 ns intervals into signed 32-bit millisecond readings,
 * and the difference of two such readings, at the points where truncation and wrapping show. The
 * Reading cases test ticks_since alone; the Elapsed cases pass two of its results on to
 * elapsed_ticks, both taken from one START. The last tests check how the counts themselves are
 * built, from seconds and nanoseconds or from two 32-bit halves.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "clock_ticks.hpp"
#include "system_time.hpp"

namespace {

constexpr std::uint64_t MS = INTERVALS_PER_MS;
constexpr std::uint64_t TWO_POW_32 = std::uint64_t{1} << 32;
// An arbitrary origin far from 0, so differences are what is tested.
constexpr std::uint64_t START = 133'000'000'000'000'000;

struct ReadingCase {
    const char* what;
    std::uint64_t since_start;  // intervals after START, modulo 2^64
    std::int32_t reading;
};

PRINT_CASE_AS_WHAT(ReadingCase)

class Reading : public testing::TestWithParam<ReadingCase> {};

// Adding since_start may wrap on purpose: 0 - MS is 2^64 - 10000, so the sum is START - 10000, one
// millisecond before the origin.
TEST_P(Reading, IsTruncatedQuotientLow32BitsSigned) {
    EXPECT_EQ(ticks_since(START, START + GetParam().since_start), GetParam().reading);
}

// A reading keeps the low 32 bits of the quotient: 2^32 - 6 milliseconds leave 0xFFFFFFFA, which
// reads as -6.
INSTANTIATE_TEST_SUITE_P(
    Clock, Reading,
    testing::Values(ReadingCase{"at start", 0, 0}, ReadingCase{"one interval short of 1 ms", MS - 1, 0},
                    ReadingCase{"exactly 1 ms", MS, 1},
                    ReadingCase{"one interval short of 2 ms", 2 * MS - 1, 1},
                    ReadingCase{"exactly 2 ms", 2 * MS, 2}, ReadingCase{"0.9 ms", 9000, 0},
                    ReadingCase{"2.4 ms", 24000, 2},
                    ReadingCase{"last positive reading", (TWO_POW_32 / 2 - 1) * MS, 2147483647},
                    ReadingCase{"2^31 ms", TWO_POW_32 / 2 * MS, -2147483647 - 1},
                    ReadingCase{"2^32 - 6 ms", (TWO_POW_32 - 6) * MS, -6},
                    ReadingCase{"2^32 + 4 ms", (TWO_POW_32 + 4) * MS, 4},
                    // A time before the origin is not -1: the difference wraps to
                    // 2^64 - d. floor((2^64 - 10000) / 10000) = 0x68DB8BAC710CA, whose
                    // low 32 bits read as signed are -1161359158; one interval more
                    // is one millisecond more.
                    ReadingCase{"1 ms before start", 0 - MS, -1161359158},
                    ReadingCase{"1 interval before start", 0 - std::uint64_t{1}, -1161359157}),
    case_name<ReadingCase>);

// Both times count from the same origin; elapsed is the second reading less the first, not the
// span itself turned into milliseconds.
struct ElapsedCase {
    const char* what;
    std::uint64_t first;  // intervals after START
    std::uint64_t second;
    std::int32_t elapsed;
};

PRINT_CASE_AS_WHAT(ElapsedCase)

class Elapsed : public testing::TestWithParam<ElapsedCase> {};

TEST_P(Elapsed, IsDifferenceOfReadingsInWrappingArithmetic) {
    ElapsedCase const c = GetParam();
    EXPECT_EQ(elapsed_ticks(ticks_since(START, START + c.first), ticks_since(START, START + c.second)),
              c.elapsed);
}

// Each reading is truncated before the subtraction, so equal spans can differ by one: 9000 to
// 24000 gives 2 - 0, but 1000 to 16000 gives 1 - 0. Across the wrap it is 4 - (-6) = 10.
INSTANTIATE_TEST_SUITE_P(
    Clock, Elapsed,
    testing::Values(ElapsedCase{"1.5 ms crossing two boundaries", 9000, 24000, 2},
                    ElapsedCase{"1.5 ms crossing one boundary", 1000, 16000, 1},
                    ElapsedCase{"whole milliseconds off the grid", 3 * MS + 1234, 10 * MS + 1234, 7},
                    ElapsedCase{"nothing elapsed", 0, 0, 0},
                    ElapsedCase{"across the 2^32 wrap", (TWO_POW_32 - 6) * MS, (TWO_POW_32 + 4) * MS, 10},
                    ElapsedCase{"2^31 ms", 5 * MS, (TWO_POW_32 / 2 + 5) * MS, -2147483647 - 1},
                    ElapsedCase{"2^32 ms and more shows the remainder", 5 * MS, (TWO_POW_32 + 12) * MS, 7},
                    ElapsedCase{"clock set back 1 s", 1500 * MS, 1700 * MS - 1000 * MS, -800}),
    case_name<ElapsedCase>);

// Nanoseconds short of a full 100 are dropped: 1 s and 999,999,999 ns make 10,000,000 + 9,999,999
// intervals.
TEST(SystemTime, TimespecCountsHundredNanoseconds) {
    EXPECT_EQ(system_time_from_timespec(0, 0), 0u);
    EXPECT_EQ(system_time_from_timespec(0, 99), 0u);
    EXPECT_EQ(system_time_from_timespec(0, 100), 1u);
    EXPECT_EQ(system_time_from_timespec(1, 999'999'999), 19'999'999u);
    // Past 2038 and past 2^32 seconds, where 32-bit arithmetic would wrap.
    EXPECT_EQ(system_time_from_timespec(4'294'967'296, 0), 42'949'672'960'000'000u);
    // Before the epoch the count wraps, but differences stay right.
    EXPECT_EQ(system_time_from_timespec(1, 0) - system_time_from_timespec(-1, 0), 20'000'000u);
}

// A low half with its top bit set, such as 0x80000001, must be widened as unsigned; sign extension
// would spoil the high half.
TEST(SystemTime, FiletimeJoinsHighAndLowHalves) {
    EXPECT_EQ(system_time_from_filetime(0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(system_time_from_filetime(0x01DB5A3Cu, 0x80000001u), 0x01DB5A3C80000001u);
    EXPECT_EQ(system_time_from_filetime(0xFFFFFFFFu, 0xFFFFFFFFu), UINT64_MAX);
}

}  // namespace
