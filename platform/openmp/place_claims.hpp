#pragma once

#include <atomic>
#include <cstdint>

// Which CPUs the members of one team hold, for the placement of its members
// (member_places.hpp): the members claim their places at once, each without
// a lock. A team of `team` members on `cpus` CPUs gives each CPU team / cpus
// members and team % cpus of them one more, so that no CPU holds two members
// while another holds none, and a team larger than its CPUs spreads evenly.
// CPUs are numbered as the system numbers them, below MOST_PLACES.
inline constexpr int MOST_PLACES = 1024;

struct place_claims {
    std::atomic<std::uint32_t> held[MOST_PLACES];  // members a CPU holds
    std::atomic<std::uint32_t> fuller;             // CPUs that hold one more than the share
};

// Every CPU free again, before a team takes its places.
void clear_claims(place_claims& claims);

// Whether a member of that team may hold cpu, which then counts it; false
// for a CPU outside 0 .. MOST_PLACES - 1.
bool claim_place(place_claims& claims, int cpu, std::uint32_t team, std::uint32_t cpus);
