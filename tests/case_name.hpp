#pragma once

#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

// Test names and printed parameters from a case's "what", so a failing case
// reads as what it is instead of as raw bytes.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char const* p = info.param.what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

#define PRINT_CASE_AS_WHAT(Case)                                            \
    [[maybe_unused]] inline void PrintTo(Case const& c, std::ostream* os) { \
        *os << c.what;                                                      \
    }
