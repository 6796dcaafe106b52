#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "process.hpp"
#include "refusal_text.hpp"
#include "result_line.hpp"

// What every team bound test checks of a setting, run with the program and
// with its twin built without the bound under the same conditions: a team
// that forms without the bound forms with it; the bound never ends by a
// signal, also where the runtime alone dies of one; and where it refuses,
// the team does not form without it either, the largest it names forms, and
// one more does not form without it: the largest named is the largest.

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// What the setting is there to show; the rules hold either way.
enum class Expect { FORMS, REFUSED, EITHER };

inline bool formed(Result const& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 && is_result_line(r.out);
}

inline std::string how_it_ended(Result const& r) {
    std::ostringstream s;
    if (WIFSIGNALED(r.status)) {
        s << "signal " << WTERMSIG(r.status);
    } else {
        s << "status " << WEXITSTATUS(r.status);
    }
    s << ", out [" << r.out << "], err [" << r.err.substr(0, 600) << "]";
    return s.str();
}

// The refusal: status 1, nothing on standard output, and our line last on
// standard error, after whatever the runtime said first (a runtime that
// crashed may have left its own line unfinished).
inline void expect_refusal(Result const& r, std::uint64_t team) {
    ASSERT_TRUE(WIFEXITED(r.status)) << how_it_ended(r);
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << how_it_ended(r);
    EXPECT_EQ(r.out, "");
    std::string const start = std::string(PARSUM_IS_32BIT ? "parsum32" : "parsum64") + ": a team of " +
                              std::to_string(team) + " threads cannot be formed: ";
    std::string::size_type const at = r.err.rfind(start);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string const line = r.err.substr(at);
    EXPECT_NE(line.find("; the largest that can is "), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n') << line;
}

// run(team, program) runs a team of that size from BOUNDED_PROGRAM_PATH or
// UNBOUND_PROGRAM_PATH under the setting. Returns the bound's run.
using team_run = std::function<Result(std::uint64_t team, char const* program)>;

inline Result expect_the_bound_rules(team_run const& run, std::uint64_t team, Expect expect) {
    Result bound = run(team, BOUNDED_PROGRAM_PATH);
    Result const twin = run(team, UNBOUND_PROGRAM_PATH);
    EXPECT_TRUE(WIFEXITED(bound.status))
        << "the bound's run: " << how_it_ended(bound) << "\nwithout it: " << how_it_ended(twin);
    if (formed(twin)) {
        EXPECT_TRUE(formed(bound)) << "forms without the bound, not with it: " << how_it_ended(bound);
    }
    if (expect == Expect::FORMS || (expect == Expect::EITHER && formed(bound))) {
        EXPECT_TRUE(formed(bound)) << how_it_ended(bound);
        return bound;
    }
    expect_refusal(bound, team);
    EXPECT_FALSE(formed(twin)) << "the team refused forms without the bound";
    std::uint64_t const largest = largest_named(bound.err);
    EXPECT_GT(largest, 0u) << bound.err;
    if (largest == 0) return bound;
    Result const at_largest = run(largest, BOUNDED_PROGRAM_PATH);
    EXPECT_TRUE(formed(at_largest)) << "the largest named, " << largest << ": " << how_it_ended(at_largest);
    Result const beyond = run(largest + 1, UNBOUND_PROGRAM_PATH);
    EXPECT_FALSE(formed(beyond)) << largest + 1
                                 << ", one more than the largest named, forms without the bound";
    return bound;
}
