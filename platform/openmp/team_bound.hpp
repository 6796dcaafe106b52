#pragma once

#include <cstdint>

#include "team_resources.hpp"

// Whether the system can form a thread team of a given size, judged before
// the runtime tries: a team beyond what the system allows makes the runtime
// fail inside its team start, and one beyond the stack of the thread that
// forks it makes the runtime overflow that stack and crash.

// Mappings each new thread adds: its stack and the guard page below it.
constexpr std::uint64_t MAPPINGS_PER_THREAD = 2;
// The guard page of each thread's stack, and some.
constexpr std::uint64_t THREAD_STACK_GUARD = std::uint64_t{64} << 10;

// How many thread stacks fit in space bytes: the first of first bytes, each
// after it growth more, each with guard bytes beside it (THREAD_STACK_GUARD
// of address space where not given).
std::uint64_t stacks_that_fit(std::uint64_t space, std::uint64_t first, std::uint64_t growth,
                              std::uint64_t guard);
std::uint64_t stacks_that_fit(std::uint64_t space, std::uint64_t first, std::uint64_t growth);

// The largest team the resources allow: the calling thread and as many new
// threads as every limit leaves room for.
std::uint64_t largest_team(team_resources const& r);

// Whether a team of size members must be refused: if it must, writes one
// line into message (at most capacity bytes, NUL included) naming the team
// size, the limit that binds (the one the largest team comes from) and the
// largest team that can be formed.
bool refuse_team(std::uint64_t size, team_resources const& r, char* message, std::uint64_t capacity);

// Whether the default team can be formed here, its threads' stacks as this
// build's runtime asks for them; if not, writes the line of refuse_team,
// after "program: ", to standard error.
bool team_can_form(char const* program);
