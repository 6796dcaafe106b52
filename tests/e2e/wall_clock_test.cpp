#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "process.hpp"
#include "program_launch.hpp"
#include "result_line.hpp"
#include "system_time.hpp"

namespace {

// The fake clock's offsets are signed counts of the system time's intervals.
constexpr auto MS = static_cast<std::int64_t>(INTERVALS_PER_MS);
constexpr auto SECOND = static_cast<std::int64_t>(INTERVALS_PER_SECOND);

// The elapsed field of a run whose output is the result line.
std::int64_t elapsed_of(std::string const& out) {
    std::optional<std::int64_t> const elapsed = result_line_elapsed(out);
    EXPECT_TRUE(elapsed.has_value()) << "[" << out << "]";
    return elapsed.value_or(0);
}

Result run_quietly(Launch launch) {
    launch.in = CLOSED;
    Result r = run_with_input(launch);
    expect_clean_exit(r.status);
    EXPECT_EQ(r.err, "");
    return r;
}

// The system time of each real-time read, scripted: the start-up reading, the
// first and the second reading of the run. The elapsed value is the
// arithmetic on those three times alone, which proves the program reads the
// real-time clock exactly three times and consults nothing else.
struct ScriptCase {
    const char* what;
    std::int64_t start, first, second;  // 100 ns intervals from any base
    const char* printed;
};

PRINT_CASE_AS_WHAT(ScriptCase)

class ScriptedRealtime : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedRealtime, ElapsedIsTheDifferenceOfTruncatedReadings) {
    ScriptCase const c = GetParam();
    Launch launch = program_launch();
    launch.extra_env = {program_preload(FAKE_REALTIME_PATH),
                        "FAKE_REALTIME_OFFSETS=" + std::to_string(c.start) + "," + std::to_string(c.first) +
                            "," + std::to_string(c.second)};
    Result const r = run_quietly(launch);
    EXPECT_EQ(r.out, FULL_TOTAL_TEXT + " " + c.printed + "\n") << c.what;
}

constexpr std::int64_t TWO_POW_32_MS = (std::int64_t{1} << 32) * MS;

INSTANTIATE_TEST_SUITE_P(
    Clock, ScriptedRealtime,
    testing::Values(
        ScriptCase{"no time passes", 0, 0, 0, "0"}, ScriptCase{"0.9 ms to 2.4 ms", 0, 9000, 24000, "2"},
        ScriptCase{"0.1 ms to 1.6 ms", 0, 1000, 16000, "1"},
        ScriptCase{"just short of a boundary", 0, 0, MS - 1, "0"},
        ScriptCase{"clock set forward 1 s", 0, 5 * MS, 5 * MS + SECOND + 3 * MS, "1003"},
        ScriptCase{"clock set back 1 s", 0, 5000 * MS, 5000 * MS - SECOND + 300 * MS, "-700"},
        ScriptCase{"across the 2^32 ms wrap", 0, TWO_POW_32_MS - 6 * MS, TWO_POW_32_MS + 4 * MS, "10"},
        ScriptCase{"an interval of 2^31 ms", 0, 7 * MS, TWO_POW_32_MS / 2 + 7 * MS, "-2147483648"},
        ScriptCase{"readings before the start", 0, -MS, -3 * MS, "-2"},
        // The first reading wraps to the low 32 bits of floor((2^64 - 10^4) / 10^4).
        ScriptCase{"interval begins before the start", 0, -MS, MS, "1161359159"}),
    case_name<ScriptCase>);

// libfaketime moving only CLOCK_REALTIME: by fixed steps per read, and at
// ten thousand times the real rate.
TEST(Clock, FollowsLibfaketimeSteps) {
    if (std::string(FAKETIME_COMMAND).empty()) GTEST_SKIP() << "faketime is not installed";
    if (PARSUM_IS_EMULATED)
        GTEST_SKIP() << "libfaketime is this machine's library, not the emulated program's";
    if (PARSUM_IS_32BIT) GTEST_SKIP() << "libfaketime does not intercept i386's 64-bit time_t calls";
    Launch launch = program_launch();
    launch.wrapper = {FAKETIME_COMMAND, "-f", "@2026-06-01 12:00:00 i2.5"};
    launch.extra_env = {"FAKETIME_DONT_FAKE_MONOTONIC=1"};
    // Every read of the real-time clock moves it 2.5 s on, the OpenMP
    // runtime's own reads during the region included (LLVM's runtime makes
    // some, GCC's none): the elapsed value is a non-zero multiple of 2500.
    std::int64_t const elapsed = elapsed_of(run_quietly(launch).out);
    EXPECT_GT(elapsed, 0);
    EXPECT_EQ(elapsed % 2500, 0) << elapsed;
}

TEST(Clock, FollowsLibfaketimeSpeedUp) {
    if (std::string(FAKETIME_COMMAND).empty()) GTEST_SKIP() << "faketime is not installed";
    if (PARSUM_IS_EMULATED)
        GTEST_SKIP() << "libfaketime is this machine's library, not the emulated program's";
    if (PARSUM_IS_32BIT) GTEST_SKIP() << "libfaketime does not intercept i386's 64-bit time_t calls";
    constexpr std::int64_t SPEED = 10000;
    Launch launch = program_launch();
    launch.wrapper = {FAKETIME_COMMAND, "-f", "+0 x10000"};
    launch.extra_env = {"FAKETIME_DONT_FAKE_MONOTONIC=1"};
    auto const before = std::chrono::steady_clock::now();
    std::int64_t const elapsed = elapsed_of(run_quietly(launch).out);
    auto const lifetime_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
            .count() +
        1;
    // 10^10 additions take at least a millisecond on any machine, so the
    // sped-up clock shows at least SPEED ms; and never more than SPEED times
    // the process's whole life.
    EXPECT_GE(elapsed, SPEED);
    EXPECT_LE(elapsed, SPEED * lifetime_ms);
}

// The interval counts from main's first reading and holds the forming of the
// team: no thread is created and no parallel region runs before it, and the
// team forms before the second. A warm-up region before the first reading
// would take the formation out of the time.
TEST(Clock, TheTeamFormsInsideTheTimedInterval) {
    char path[] = "/tmp/parsum-start-order-XXXXXX";
    int const fd = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    Launch launch = program_launch();
    launch.extra_env = {program_preload(START_ORDER_PATH), std::string("START_ORDER_LOG=") + path,
                        "OMP_NUM_THREADS=4"};
    Result const r = run_quietly(launch);
    EXPECT_TRUE(is_result_line(r.out)) << "[" << r.out << "]";
    std::ifstream log(path);
    std::string const order((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    unlink(path);
    // c: the start-up reading, main's two readings; t, p: threads, regions.
    std::size_t const second = order.find('c', order.find('c') + 1);
    ASSERT_NE(second, std::string::npos) << "[" << order << "]";
    EXPECT_EQ(order.substr(0, second + 1), "cc")
        << "a thread or region before main's first reading: [" << order << "]";
    EXPECT_EQ(order.back(), 'c') << "[" << order << "]";
    EXPECT_EQ(std::count(order.begin(), order.end(), 'c'), 3) << "[" << order << "]";
    EXPECT_NE(order.find_first_of("pt", second), std::string::npos)
        << "no region or thread in the interval: [" << order << "]";
}

}  // namespace
