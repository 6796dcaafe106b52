#include <cstdint>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "stack_rows.hpp"
#include "stack_setting.hpp"
#include "team_resources.hpp"

namespace {

// The row's environment, as a runtime reads it: a copy of the row, whose
// texts are literals.
StackRow current{};
char const* row_env(char const* name) {
    if (std::strcmp(name, "KMP_STACKSIZE") == 0) return current.kmp;
    if (std::strcmp(name, "GOMP_STACKSIZE") == 0) return current.gomp;
    if (std::strcmp(name, "OMP_STACKSIZE") == 0) return current.omp;
    return nullptr;
}

class StackSetting : public testing::TestWithParam<StackRow> {};

// Each runtime's rule on every row, whichever runtime this build links.
TEST_P(StackSetting, AsEachRuntimeReadsIt) {
    current = GetParam();
    stack_request const gnu = gnu_stack_request(row_env, UINT64_MAX, X86_PTHREAD_STACK_MIN);
    EXPECT_EQ(gnu.bytes, GetParam().gnu);
    EXPECT_EQ(gnu.growth, 0u);
    stack_request const llvm = llvm_stack_request(row_env, LLVM_DEFAULT);
    ASSERT_TRUE(llvm.bytes.has_value());
    EXPECT_EQ(*llvm.bytes, *GetParam().llvm + 1024);
    EXPECT_EQ(llvm.growth, 128u);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, StackSetting, testing::ValuesIn(STACK_ROWS), case_name<StackRow>);

StackRow const BEYOND[] = {
    // strtoul negates: a stack of 2^64 - 5 bytes, which the runtime then fails to create.
    {"minus five bytes", nullptr, nullptr, "-5B", UINT64_MAX - 4, LLVM_DEFAULT},
    {"terabytes", nullptr, nullptr, "5T", std::nullopt, 5 * (STACK_MIB << 20)},
    {"more digits than 64 bits hold", nullptr, nullptr, "99999999999999999999", std::nullopt,
     (std::uint64_t{1} << 63) - 1},
    {"beyond 64 bits once scaled", nullptr, nullptr, "17179869184G", std::nullopt,
     (std::uint64_t{1} << 63) - 1},
    {"the largest that fits", nullptr, nullptr, "17179869183G", 17179869183 * 1024 * STACK_MIB,
     (std::uint64_t{1} << 63) - 1},
};

TEST(StackSetting, BeyondWhatAThreadCanHave) {
    for (StackRow const& row : BEYOND) {
        current = row;
        EXPECT_EQ(gnu_stack_request(row_env, UINT64_MAX, X86_PTHREAD_STACK_MIN).bytes, row.gnu) << row.what;
        EXPECT_EQ(llvm_stack_request(row_env, LLVM_DEFAULT).bytes, *row.llvm + 1024) << row.what;
    }
}

// GCC's runtime where the C library's least stack is larger, as 64-bit ARM's 128 KiB.
TEST(StackSetting, GccsRuntimeBelowTheSystemsLeast) {
    StackRow const row{"the least of x86", nullptr, nullptr, "16k", std::nullopt, std::nullopt};
    current = row;
    EXPECT_EQ(gnu_stack_request(row_env, UINT64_MAX, 128 * STACK_KIB).bytes, std::nullopt);
    EXPECT_EQ(gnu_stack_request(row_env, UINT64_MAX, 16 * STACK_KIB).bytes, 16 * STACK_KIB);
}

// GCC's runtime on i386 and Windows: a 32-bit unsigned long.
TEST(StackSetting, GccsRuntimeIn32Bits) {
    struct {
        const char* omp;
        std::optional<std::uint64_t> bytes;
    } const cases[] = {
        {"4095M", 4095 * STACK_MIB}, {"4G", std::nullopt},    {"4194303K", 4194303 * STACK_KIB},
        {"4194304K", std::nullopt},  {"-5B", UINT32_MAX - 4},
    };
    for (auto const& c : cases) {
        StackRow const row{c.omp, nullptr, nullptr, c.omp, std::nullopt, std::nullopt};
        current = row;
        EXPECT_EQ(gnu_stack_request(row_env, UINT32_MAX, X86_PTHREAD_STACK_MIN).bytes, c.bytes) << c.omp;
    }
}

TEST(StackSetting, LlvmsDefaultFollowsTheStackLimitUpTo64MiB) {
    StackRow const row{"nothing", nullptr, nullptr, nullptr, std::nullopt, std::nullopt};
    current = row;
    EXPECT_EQ(llvm_stack_request(row_env, 100 * STACK_KIB).bytes, 100 * STACK_KIB + 1024);
    EXPECT_EQ(llvm_stack_request(row_env, 60000 * STACK_KIB).bytes, 60000 * STACK_KIB + 1024);
    EXPECT_EQ(llvm_stack_request(row_env, 200 * STACK_MIB).bytes, 64 * STACK_MIB + 1024);
    EXPECT_EQ(llvm_stack_request(row_env, std::nullopt).bytes, 64 * STACK_MIB + 1024);  // unlimited
}

// What a thread then reserves, by each system's rule.
TEST(ThreadStack, WhatANewThreadReserves) {
    EXPECT_EQ(posix_thread_reserve(std::nullopt, 8 * STACK_MIB, 4096), 8 * STACK_MIB);
    EXPECT_EQ(posix_thread_reserve(20000, 8 * STACK_MIB, 4096), 20480u);
    EXPECT_EQ(posix_thread_reserve(64 * STACK_MIB, 8 * STACK_MIB, 4096), 64 * STACK_MIB);
    EXPECT_EQ(posix_thread_reserve(UINT64_MAX - 4, 8 * STACK_MIB, 4096), UINT64_MAX);
    // Windows: the image's 2 MiB reserve, or the setting rounded up to 1 MiB
    // where that is larger (measured under Wine with VirtualQuery).
    EXPECT_EQ(windows_thread_reserve(std::nullopt, 2 * STACK_MIB), 2 * STACK_MIB);
    EXPECT_EQ(windows_thread_reserve(64 * STACK_KIB, 2 * STACK_MIB), 2 * STACK_MIB);
    EXPECT_EQ(windows_thread_reserve(512 * STACK_KIB, 2 * STACK_MIB), 2 * STACK_MIB);
    EXPECT_EQ(windows_thread_reserve(1500 * STACK_KIB, 2 * STACK_MIB), 2 * STACK_MIB);
    EXPECT_EQ(windows_thread_reserve(2049 * STACK_KIB, 2 * STACK_MIB), 3 * STACK_MIB);
    EXPECT_EQ(windows_thread_reserve(256 * STACK_MIB, 2 * STACK_MIB), 256 * STACK_MIB);
}

// LLVM's runtime takes zetta and yotta too, beyond any 64-bit count: their
// threads then ask for its largest stack, which no system gives (not a row of
// the table, whose rows the end-to-end tests give real workers).
std::optional<std::uint64_t> llvm_asks(char const* kmp, char const* omp) {
    current = StackRow{"", kmp, nullptr, omp, std::nullopt, std::nullopt};
    return llvm_stack_request(row_env, LLVM_DEFAULT).bytes;
}

TEST(LlvmStackSetting, TakesZettaAndYottaAsItsLargest) {
    constexpr std::uint64_t MOST = (std::uint64_t{1} << 63) - 1;
    for (char const* text : {"1Z", "1Y", "3zb", " 1 Y "}) {
        EXPECT_EQ(llvm_asks(nullptr, text), MOST + 1024) << text;
        EXPECT_EQ(llvm_asks(text, nullptr), MOST + 1024) << text;
    }
    EXPECT_EQ(llvm_asks(nullptr, "0Z"), 16 * STACK_KIB + 1024);  // 0, below the least
    EXPECT_EQ(llvm_asks(nullptr, "1X"), LLVM_DEFAULT + 1024);    // not of the form
}

}  // namespace
