#pragma once

#include <cstdint>
#include <optional>

#include "case_name.hpp"

// The stack settings of the tests' table: each row the environment a user
// may give, and what each runtime asks for its threads' stacks then (nullopt:
// its default), as GCC's libgomp and LLVM's libomp were measured to do with
// OMP_DISPLAY_ENV and pthread_getattr_np in a worker. LLVM's default here is
// that of an 8 MiB stack limit; its 1024 bytes a thread and 128 more a
// member come on top. GCC's least is x86's 16 KiB. The end-to-end test
// checks this build's runtime, on its own machine, against a real worker
// for every row.
struct StackRow {
    const char* what;
    const char* kmp;   // KMP_STACKSIZE, null for unset
    const char* gomp;  // GOMP_STACKSIZE
    const char* omp;   // OMP_STACKSIZE
    std::optional<std::uint64_t> gnu;
    std::optional<std::uint64_t> llvm;
};

PRINT_CASE_AS_WHAT(StackRow)

inline constexpr std::uint64_t STACK_KIB = 1024;
inline constexpr std::uint64_t STACK_MIB = 1024 * STACK_KIB;
inline constexpr std::uint64_t LLVM_DEFAULT = 8 * STACK_MIB;

inline constexpr StackRow STACK_ROWS[] = {
    {"nothing set", nullptr, nullptr, nullptr, std::nullopt, LLVM_DEFAULT},
    {"kilobytes without a unit", nullptr, nullptr, "512", 512 * STACK_KIB, 512 * STACK_KIB},
    {"megabytes", nullptr, nullptr, "6M", 6 * STACK_MIB, 6 * STACK_MIB},
    {"a leading plus", nullptr, nullptr, "+64M", 64 * STACK_MIB, LLVM_DEFAULT},
    {"a carriage return after", nullptr, nullptr, "64M\r", 64 * STACK_MIB, LLVM_DEFAULT},
    {"a vertical tab after", nullptr, nullptr, "5\v", std::nullopt, LLVM_DEFAULT},
    {"spaces around and between", nullptr, nullptr, " 6 M ", 6 * STACK_MIB, 6 * STACK_MIB},
    {"zero then GOMP", nullptr, "1G", "0", std::nullopt, 1024 * STACK_MIB},
    {"another form then GOMP", nullptr, "3M", "x", 3 * STACK_MIB, 3 * STACK_MIB},
    {"GOMP of another form", nullptr, "x", "5M", 5 * STACK_MIB, LLVM_DEFAULT},
    {"negative", nullptr, nullptr, "-5", std::nullopt, LLVM_DEFAULT},
    {"minus zero", nullptr, nullptr, "-0", std::nullopt, LLVM_DEFAULT},
    {"megabytes with a B", nullptr, nullptr, "512MB", std::nullopt, 512 * STACK_MIB},
    {"lower case with a b", nullptr, nullptr, "5mb", std::nullopt, 5 * STACK_MIB},
    {"a B after a space", nullptr, nullptr, "6M B", std::nullopt, LLVM_DEFAULT},
    {"two Bs", nullptr, nullptr, "6MBB", std::nullopt, LLVM_DEFAULT},
    {"below the least", nullptr, nullptr, "1k", std::nullopt, 16 * STACK_KIB},
    {"the least", nullptr, nullptr, "16k", 16 * STACK_KIB, 16 * STACK_KIB},
    {"bytes", nullptr, nullptr, "20000B", 20000, 20000},
    {"KMP in bytes", "20000", nullptr, nullptr, std::nullopt, 20000},
    {"KMP below the least", "512", nullptr, nullptr, std::nullopt, 16 * STACK_KIB},
    {"KMP megabytes", "512M", nullptr, nullptr, std::nullopt, 512 * STACK_MIB},
    {"KMP before OMP", "3M", nullptr, "5M", 5 * STACK_MIB, 3 * STACK_MIB},
    {"GOMP before OMP", nullptr, "3M", "5M", 5 * STACK_MIB, 3 * STACK_MIB},
    {"KMP of another form before OMP", "x", nullptr, "5M", 5 * STACK_MIB, LLVM_DEFAULT},
    {"GOMP in kilobytes", nullptr, "20000", nullptr, 20000 * STACK_KIB, 20000 * STACK_KIB},
};
