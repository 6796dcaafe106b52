#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// What the end-to-end and the Wine tests read of and write for a refused
// team.

// The largest team a refusal names ("the largest that can is N"), 0 where
// it names none.
inline std::uint64_t largest_named(std::string const& refusal) {
    std::string const mark = "the largest that can is ";
    std::string::size_type const at = refusal.find(mark);
    return at == std::string::npos ? 0 : std::strtoull(refusal.c_str() + at + mark.size(), nullptr, 10);
}

// OMP_NUM_THREADS for a team, its size written in one width, so that every
// run's environment, and so where its stack starts, is the same.
inline std::string team_size_in_one_width(std::uint64_t team) {
    std::string size = std::to_string(team);
    if (size.size() < 8) size.insert(0, 8 - size.size(), '0');
    return "OMP_NUM_THREADS=" + size;
}
