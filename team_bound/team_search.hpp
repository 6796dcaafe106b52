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

// What trial_record's saved_error holds where it is no descriptor: the
// user's standard error was closed, or no copy of it could be kept, and it
// stays in place while the trials run.
inline constexpr std::int32_t STANDARD_ERROR_CLOSED = -1;
inline constexpr std::int32_t STANDARD_ERROR_IN_PLACE = -2;

// Everything one trial hands to the next, across exec: the team asked for,
// the search, the first failure (its kind, detail and the new threads asked
// for), and the descriptor that keeps the user's standard error while
// trials run with theirs on /dev/null (or STANDARD_ERROR_CLOSED,
// STANDARD_ERROR_IN_PLACE).
struct trial_record {
    std::uint64_t requested = 0;  // the team the first run asked for
    team_search search;
    failure first = failure::none;
    std::uint32_t detail = 0;
    std::uint32_t made = 0;
    std::int32_t saved_error = STANDARD_ERROR_CLOSED;
    // The largest team a trial may form beside the rest of the machine, and
    // the threads of the shared pool it leaves them (largest_sharing), where
    // that held a trial back; 0 otherwise.
    std::uint32_t room = 0;
    std::uint32_t left = 0;
};

// The trials leave others a share of a pool of thread ids they share (a
// cgroup's pids.max, the kernel's threads-max and pid_max): 1 / POOL_SHARE
// of it, so that a search by the hundred thousand threads does not fail the
// forks of every process beside it, while a pool of a few dozen, a job's
// own, is left whole.
inline constexpr std::uint64_t POOL_SHARE = 32;
std::uint64_t pool_left_to_others(std::uint64_t size);

// The largest team a trial may form in a pool of size ids, in_use of them
// taken (the trial's own one thread among them), leaving pool_left_to_others
// of it; at least a team of 1, which takes no id. 0 where size is 0 (no
// pool).
std::uint64_t largest_sharing(std::uint64_t size, std::uint64_t in_use);

// Writes size into the digits of the first element of OMP_NUM_THREADS's
// value, in place and in their width, zeros first ("  8000,4" becomes
// "  0642,4"), so that the environment keeps its length; false where those
// digits are too few. Safe in a signal handler.
bool write_first_team_size(char* value, std::uint32_t size);

// The team size OMP_NUM_THREADS's text gives, read as the runtime reads
// it: a list of elements parted by commas, each blanks, a '+' or none,
// decimal digits and blanks, a number from 1 to largest (the runtime's
// long); the first element's. 0 where the runtime does not take the text
// (it then forms its default team) or it is unset.
inline constexpr std::uint64_t LARGEST_SETTING = static_cast<unsigned long>(-1) / 2;
std::uint64_t team_size_of(char const* text, std::uint64_t largest = LARGEST_SETTING);

// Whether an attempt of kind that asked for asked new threads failed on the
// setting's text rather than the team's size: the runtime gave up or
// aborted before asking for any thread, and OMP_NUM_THREADS holds a text it
// does not take (LLVM's runtime aborts as it starts on an empty one or
// "1e3"). No trial can tell a largest then: each would start as it did.
bool failed_on_the_setting(failure kind, std::uint32_t asked, bool setting_not_taken);

// The first guess of the search after a failed attempt of kind, in which
// the runtime asked for asked new threads (search_after_failure).
std::uint32_t first_guess(failure kind, std::uint32_t asked);

// Whether a fault at address at, with the stack pointer at sp, is the
// forming thread's stack overflowing: an access within a page of its stack
// pointer, which has gone below frame, where the team began to form. sp 0:
// not known.
bool stack_overflowed(std::uintptr_t at, std::uintptr_t sp, std::uintptr_t frame);

// The exit codes of a trial on Windows, a child process: its team formed,
// or its attempt failed, with no guess or with the guess of the largest its
// own count suggests (first_guess) above TRIAL_GUESSED, up to LARGEST_GUESS;
// whether a child's exit code says the team formed, and the guess it
// carries (0: none).
inline constexpr std::uint32_t TRIAL_FORMED = 0x50a5;
inline constexpr std::uint32_t TRIAL_FAILED = 0x50a6;
inline constexpr std::uint32_t TRIAL_GUESSED = 0x51000000;
inline constexpr std::uint32_t LARGEST_GUESS = 0x00ffffff;
bool trial_formed(std::uint32_t exit_code);
std::uint32_t trial_failed_code(std::uint32_t guess);
std::uint32_t trial_guess(std::uint32_t exit_code);

// The refusal, one line without its newline, into out (capacity bytes, NUL
// included): what was asked, what ended it, the largest team that formed
// when tried (largest_tried false: not tried, and at most largest; tried
// and 0: none, not even one of 1), and the limits worth changing (limits,
// may be empty).
// Where the trials were held back by a shared pool (record.room) and the
// largest reached it, it says so and how many threads it left to others.
struct refusal {
    char const* program;
    trial_record record;
    std::uint32_t largest;
    bool largest_tried;
    char const* why_untried;  // where not tried
    char const* limits;
};
void write_refusal(refusal const& r, char* out, std::size_t capacity);
