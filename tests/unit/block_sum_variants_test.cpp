#include <omp.h>

#include <cstdint>
#include <fstream>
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
// (2, 4, 8 lanes) and every multiple of the x86 rounds (up to 8 x 6) and of
// NEON's (2 x 15).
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

// What a CPU reports, by the names of the variants it can run and by its
// core, and the variant it must get in each build: the widest it supports,
// unless narrower vectors win on that core; the generic one where none.
struct ChoiceCase {
    const char* what;
    std::vector<std::string> supported;
    cpu_identity cpu;
    const char* chosen_64;  // x86-64 and AArch64
    const char* chosen_32;  // i386
};

PRINT_CASE_AS_WHAT(ChoiceCase)

class Choice : public testing::TestWithParam<ChoiceCase> {};

int index_of(std::string const& name) {
    for (int v = 0; v < BLOCK_SUM_VARIANT_COUNT; ++v) {
        if (name == BLOCK_SUM_VARIANTS[v].name) return v;
    }
    return -1;
}

TEST_P(Choice, TakesTheVariantThatWinsOnTheCpu) {
    ChoiceCase const& c = GetParam();
#if defined(__i386__)
    char const* const chosen = c.chosen_32;
#else
    char const* const chosen = c.chosen_64;
#endif
    if (index_of(chosen) < 0) GTEST_SKIP() << chosen << " is not built for this target";
    bool supported[16] = {};
    ASSERT_LE(BLOCK_SUM_VARIANT_COUNT, 16);
    for (std::string const& name : c.supported) {
        if (index_of(name) >= 0) supported[index_of(name)] = true;
    }
    int const widest = widest_winning_vectors(c.cpu);
    EXPECT_STREQ(
        BLOCK_SUM_VARIANTS[choose_variant(BLOCK_SUM_VARIANTS, supported, BLOCK_SUM_VARIANT_COUNT, widest)]
            .name,
        chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, Choice,
    testing::Values(
        ChoiceCase{
            "Zen 4", {"avx512", "avx2", "sse2", "generic"}, {cpu_vendor::amd, 25, 17}, "avx512", "avx2"},
        ChoiceCase{"Zen 4 Phoenix",
                   {"avx512", "avx2", "sse2", "generic"},
                   {cpu_vendor::amd, 25, 116},
                   "avx512",
                   "avx2"},
        ChoiceCase{"Zen 4 without AVX2 reported",
                   {"avx512", "sse2", "generic"},
                   {cpu_vendor::amd, 25, 17},
                   "avx512",
                   "sse2"},
        ChoiceCase{"Zen 4 with AVX-512 alone", {"avx512"}, {cpu_vendor::amd, 25, 17}, "avx512", "avx512"},
        ChoiceCase{
            "Zen 5", {"avx512", "avx2", "sse2", "generic"}, {cpu_vendor::amd, 26, 2}, "avx512", "avx512"},
        ChoiceCase{"Zen 3", {"avx2", "sse2", "generic"}, {cpu_vendor::amd, 25, 33}, "avx2", "avx2"},
        ChoiceCase{"Sapphire Rapids",
                   {"avx512", "avx2", "sse2", "generic"},
                   {cpu_vendor::intel, 6, 143},
                   "avx512",
                   "avx512"},
        ChoiceCase{"Intel family 25",
                   {"avx512", "avx2", "sse2", "generic"},
                   {cpu_vendor::intel, 25, 17},
                   "avx512",
                   "avx512"},
        ChoiceCase{"Haswell", {"avx2", "sse2", "generic"}, {cpu_vendor::intel, 6, 60}, "avx2", "avx2"},
        ChoiceCase{"SSE2", {"sse2", "generic"}, {cpu_vendor::intel, 6, 15}, "sse2", "sse2"},
        ChoiceCase{"no SSE2", {"generic"}, {cpu_vendor::intel, 6, 8}, "generic", "generic"},
        ChoiceCase{"nothing reported", {}, {cpu_vendor::other, 0, 0}, "generic", "generic"},
        ChoiceCase{"SVE", {"sve", "neon", "generic"}, {cpu_vendor::other, 0, 0}, "sve", "sve"},
        ChoiceCase{"NEON", {"neon", "generic"}, {cpu_vendor::other, 0, 0}, "neon", "neon"}),
    case_name<ChoiceCase>);

TEST(Kernel, TheLastVariantRunsAnywhere) {
    EXPECT_STREQ(BLOCK_SUM_VARIANTS[BLOCK_SUM_VARIANT_COUNT - 1].name, "generic");
}

#if defined(__x86_64__) || defined(__i386__)

// CPUID leaf 1's EAX as real cores report it, and the family and model their
// vendors' manuals give them.
struct SignatureCase {
    const char* what;
    std::uint32_t eax;
    int family;
    int model;
};

PRINT_CASE_AS_WHAT(SignatureCase)

class Signature : public testing::TestWithParam<SignatureCase> {};

TEST_P(Signature, DecodesFamilyAndModel) {
    SignatureCase const& c = GetParam();
    EXPECT_EQ(cpu_family_of(c.eax), c.family);
    EXPECT_EQ(cpu_model_of(c.eax), c.model);
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, Signature,
    testing::Values(SignatureCase{"Zen 4 EPYC", 0x00a10f11, 25, 17},
                    SignatureCase{"Zen 5 EPYC", 0x00b00f21, 26, 2},
                    SignatureCase{"Sapphire Rapids", 0x000806f8, 6, 143},
                    SignatureCase{"Haswell", 0x000306c3, 6, 60},
                    SignatureCase{"Pentium 4, family 15 without extension", 0x00000f29, 15, 2},
                    SignatureCase{"486, extended model not counted", 0x00010480, 4, 8},
                    SignatureCase{"extended family not counted below 15", 0x00f00611, 6, 1}),
    case_name<SignatureCase>);

TEST(Cpu, NamesTheVendorFromLeafZero) {
    // "GenuineIntel", "AuthenticAMD", "HygonGenuine" in EBX, EDX, ECX.
    EXPECT_EQ(cpu_vendor_of(0x756e6547, 0x49656e69, 0x6c65746e), cpu_vendor::intel);
    EXPECT_EQ(cpu_vendor_of(0x68747541, 0x69746e65, 0x444d4163), cpu_vendor::amd);
    EXPECT_EQ(cpu_vendor_of(0x6f677948, 0x6e65476e, 0x656e6975), cpu_vendor::other);
    EXPECT_EQ(cpu_vendor_of(0x68747541, 0x444d4163, 0x69746e65), cpu_vendor::other);  // EDX and ECX swapped
}

// The family and model of the CPU the tests run on, as Linux reports them.
TEST(Cpu, IdentifiesThisCpuAsTheKernelDoes) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo here";
    int family = -1;
    int model = -1;
    for (std::string line;
         std::getline(cpuinfo, line) && line.find_first_not_of(" \t") != std::string::npos;) {
        std::string const key = line.substr(0, line.find_first_of("\t:"));
        std::string const value = line.substr(line.find(':') + 1);
        if (key == "cpu family") family = std::stoi(value);
        if (key == "model") model = std::stoi(value);
    }
    ASSERT_GE(family, 0) << "no cpu family in /proc/cpuinfo";
    cpu_identity const cpu = cpu_identify();
    EXPECT_EQ(cpu.family, family);
    EXPECT_EQ(cpu.model, model);
}

#endif

}  // namespace
