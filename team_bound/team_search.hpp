#pragma once

#include <cstddef>
#include <cstdint>

// The arithmetic of the team bound, apart from the system: the search for
// the largest team that forms, the record that carries it from one trial to
// the next, and the line that reports it.

// The largest team a trial asks for: omp_set_num_threads takes an int.
constexpr std::uint32_t LARGEST_TRIAL = 0x7fffffff;

// What ended an attempt to form a team. The runtimes give up in their own
// way where the system refuses them a thread: libgomp exits after its
// message, LLVM's runtime aborts after its own.
enum class failure : std::uint32_t {
    none = 0,
    runtime_exit = 1,    // the runtime ended the process itself while forming it
    runtime_abort = 2,   // the runtime aborted while forming it
    crashed = 3,         // another fatal signal of the forming thread (detail: the signal)
    stack_overflow = 4,  // the forming thread ran out of stack
};

// What the trials know: every team up to formed forms, none from failed on.
// guess is the size an attempt's own count suggests is the largest (the
// members it had formed when it failed), 0 where it gave none.
struct team_search {
    std::uint32_t formed = 0;
    std::uint32_t failed = 0;
    std::uint32_t guess = 0;
};

// The first search after a team of requested members failed, guess as above
// (the threads the runtime had asked for, the last of them refused).
team_search search_after_failure(std::uint64_t requested, std::uint32_t guess);

// The size to try next, or 0 when the search is over and formed is the
// largest. It tries the guess first, then one more, then halves the rest.
std::uint32_t next_trial(team_search const& s);

// The search once a trial of size members formed, or failed with guess as
// its own count suggests.
team_search after_trial(team_search s, std::uint32_t size, bool formed, std::uint32_t guess);

// Everything one trial hands to the next, across exec: the team asked for,
// the search, the first failure (its kind, detail and the new threads asked
// for), and the descriptor that keeps the user's standard error while
// trials run with theirs on /dev/null (-1: it was closed).
struct trial_record {
    std::uint64_t requested = 0;  // the team the first run asked for
    team_search search;
    failure first = failure::none;
    std::uint32_t detail = 0;
    std::uint32_t made = 0;
    std::int32_t saved_error = -1;
};

// Writes size into the digits of the first element of OMP_NUM_THREADS's
// value, in place and in their width, zeros first ("  8000,4" becomes
// "  0642,4"), so that the environment keeps its length; false where those
// digits are too few. Safe in a signal handler.
bool write_first_team_size(char* value, std::uint32_t size);

// The team size a text gives as OMP_NUM_THREADS's first element does:
// leading blanks, then decimal digits, saturating at UINT64_MAX; 0 where it
// starts with no digit.
std::uint64_t team_size_of(char const* text);

// The refusal, one line without its newline, into out (capacity bytes, NUL
// included): what was asked, what ended it, the largest team that formed
// when tried (largest_tried false: not tried, and at most largest), and the
// limits worth changing (limits, may be empty).
struct refusal {
    char const* program;
    trial_record record;
    std::uint32_t largest;
    bool largest_tried;
    char const* why_untried;  // where not tried
    char const* limits;
};
void write_refusal(refusal const& r, char* out, std::size_t capacity);
