#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "known_values.hpp"
#include "process.hpp"

// The elapsed field of out if out is exactly the result line: the full
// range's total, one space, a signed 32-bit decimal without leading zeros or
// plus sign ("0" for zero), then line_end. Nothing otherwise.
inline std::optional<std::int64_t> result_line_elapsed(std::string const& out,
                                                       std::string const& line_end = "\n") {
    std::string const prefix = FULL_TOTAL_TEXT + " ";
    if (out.size() < prefix.size() + 1 + line_end.size() || out.compare(0, prefix.size(), prefix) != 0 ||
        out.compare(out.size() - line_end.size(), line_end.size(), line_end) != 0) {
        return std::nullopt;
    }
    std::string const field = out.substr(prefix.size(), out.size() - prefix.size() - line_end.size());
    std::size_t const sign = field[0] == '-' ? 1 : 0;
    std::string const digits = field.substr(sign);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (digits[0] == '0' && (digits.size() > 1 || sign == 1)) return std::nullopt;
    std::int64_t const value = std::stoll(field);
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return value;
}

inline bool is_result_line(std::string const& out, std::string const& line_end = "\n") {
    return result_line_elapsed(out, line_end).has_value();
}

// A run that went as it should: exit status 0, exactly the result line on
// standard output, nothing on standard error.
inline void expect_clean_result(Result const& r, std::string const& line_end = "\n") {
    expect_clean_exit(r.status);
    EXPECT_TRUE(is_result_line(r.out, line_end)) << "[" << r.out << "]";
    EXPECT_EQ(r.err, "");
}
