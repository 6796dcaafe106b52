#pragma once

#include <cstdint>

#include "team_resources.hpp"

// Whether the system can form a thread team of a given size, judged before
// the runtime tries: a team beyond what the system allows makes the runtime
// fail inside its team start, and one beyond the stack of the thread that
// forks it makes the runtime overflow that stack and crash.

// What the runtime's team start takes of the forking thread's stack for each
// member: GCC's runtime keeps a block a member there (about 130 bytes on
// x86-64 and 82 on i386, measured by crashing it under small stack limits),
// LLVM's less. With room to spare for both.
constexpr std::uint64_t FORK_STACK_PER_MEMBER = sizeof(void*) == 8 ? 160 : 112;
// Mappings each new thread adds: its stack and the guard page below it.
constexpr std::uint64_t MAPPINGS_PER_THREAD = 2;
// The guard page of each thread's stack, and some.
constexpr std::uint64_t THREAD_STACK_GUARD = std::uint64_t{64} << 10;

// The least stack the runtime gives a thread; a smaller setting it reports
// and then gives its threads the system's default.
constexpr std::uint64_t LEAST_THREAD_STACK = std::uint64_t{16} << 10;

// The threads' stack size, in bytes, that a setting of OMP_STACKSIZE's form
// asks for: a number, then B, K, M or G in either case (K where there is
// none), spaces around each allowed. 0 for no setting (null), for text of
// another form and for more bytes than largest, the most the runtime's
// unsigned long holds (32 bits on Windows and on i386): the runtime reports
// those itself and passes them over.
std::uint64_t stack_size_setting(char const* text, std::uint64_t largest);

// The stack each new thread of the runtime gets: the first setting of
// OMP_STACKSIZE and GOMP_STACKSIZE (GCC's runtime takes the same form there)
// that has the form; default_bytes, the system's, where neither has, or where
// it asks for less than LEAST_THREAD_STACK.
std::uint64_t runtime_thread_stack(std::uint64_t default_bytes);

// The largest team the resources allow: the calling thread and as many new
// threads as every limit leaves room for.
std::uint64_t largest_team(team_resources const& r);

// Whether a team of size members must be refused: if it must, writes one
// line into message (at most capacity bytes, NUL included) naming the team
// size, the limit that binds (the one the largest team comes from) and the
// largest team that can be formed.
bool refuse_team(std::uint64_t size, team_resources const& r, char* message, std::uint64_t capacity);

// Whether the default team can be formed here; if not, writes the line of
// refuse_team, after "program: ", to standard error.
bool team_can_form(char const* program);
