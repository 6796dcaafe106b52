#include <cstdint>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "lazy_binding.hpp"

namespace {

struct ResolverCase {
    const char* what;
    xsave_layout cpu;
    std::uint64_t bytes;
};

PRINT_CASE_AS_WHAT(ResolverCase)

class ResolverSave : public testing::TestWithParam<ResolverCase> {};

// What glibc's resolver sets aside, from CPUID leaf 0xD as the CPUs named
// report it: components 2 (AVX), 3 and 4 (MPX), 5, 6 and 7 (AVX-512).
TEST_P(ResolverSave, IsWhatGlibcWorksOut) {
    EXPECT_EQ(resolver_save_bytes(GetParam().cpu), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cpus, ResolverSave,
    testing::Values(
        // AVX2 alone (Zen 3): the legacy area, the header and AVX's 256.
        ResolverCase{"AVX", {true, true, 832, {0, 0, 256, 0, 0, 0, 0, 0}, {}}, 896},
        // AVX-512 (Zen 5): its mask and both halves of the wide registers.
        ResolverCase{"AVX-512", {true, true, 2432, {0, 0, 256, 0, 0, 64, 512, 1024}, {}}, 2496},
        // MPX's bound registers are saved, its status registers not.
        ResolverCase{"AVX-512 and MPX", {true, true, 2688, {0, 0, 256, 64, 64, 64, 512, 1024}, {}}, 2560},
        // A component that starts on 64 bytes moves the rest with it.
        ResolverCase{
            "an aligned component",
            {true, true, 2432, {0, 0, 256, 16, 0, 64, 512, 1024}, {false, false, false, false, false, true}},
            2560},
        // Without XSAVEC, the standard form for what the system enabled.
        ResolverCase{"XSAVE alone", {true, false, 2440, {0, 0, 256, 0, 0, 64, 512, 1024}, {}}, 2560},
        // Without XSAVE, FXSAVE's 512 bytes.
        ResolverCase{"FXSAVE alone", {false, false, 0, {}, {}}, 576}),
    case_name<ResolverCase>);

}  // namespace
