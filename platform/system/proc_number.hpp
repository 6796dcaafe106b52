#pragma once

#include <cstdint>
#include <optional>

#include "line_reader.hpp"
#include "proc_text.hpp"

// The number on a file's first line (a sysctl's, a cgroup's): UNLIMITED for
// "max", nullopt where there is no such file or no number.
inline std::optional<std::uint64_t> number_in(char const* path) {
    std::optional<std::uint64_t> value;
    bool first = true;
    each_line(path, [&](char const* text, bool) {
        if (first) value = limit_value(text);
        first = false;
    });
    return value;
}
