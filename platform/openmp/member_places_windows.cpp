#include <windows.h>

#include <atomic>

#include "member_places.hpp"
#include "place_claims.hpp"

namespace {

// Processors are numbered across groups of 64 (group * 64 + number), and
// the team is placed within the forming thread's group: a thread starts in
// its process's group, and Windows moves none across groups by itself.
constexpr int GROUP_SIZE = 64;

// Written on the forming thread before the fork, read by the members.
std::atomic<bool> placing{false};
GROUP_AFFINITY forming_group{};
int processors_in_order[GROUP_SIZE];
int processor_count = 0;
place_claims claims;
thread_local int member_cpu = -1;  // what the member took

int current_processor() {
    PROCESSOR_NUMBER here{};
    GetCurrentProcessorNumberEx(&here);
    return here.Group * GROUP_SIZE + here.Number;
}

// A CPU no member holds, counted from the member's own turn: moved to, and
// its thread given its group's whole mask again. Windows offers no cheap
// view of which CPUs are free, so a member that shares a CPU with another
// moves to one no member holds.
int move_to_a_free_place(int member, std::uint32_t team) {
    for (int k = 0; k < processor_count; ++k) {
        int const number = processors_in_order[(member + k) % processor_count];
        int const place = forming_group.Group * GROUP_SIZE + number;
        if (!claim_place(claims, place, team, static_cast<std::uint32_t>(processor_count))) continue;
        GROUP_AFFINITY one{};
        one.Group = forming_group.Group;
        one.Mask = KAFFINITY{1} << number;
        GROUP_AFFINITY before{};
        if (SetThreadGroupAffinity(GetCurrentThread(), &one, &before))
            SetThreadGroupAffinity(GetCurrentThread(), &before, nullptr);
        return place;
    }
    return -1;
}

// The CPU the member takes, or -1 where it is left where it is.
int place_member(int member, int team) {
    if (!placing.load(std::memory_order_relaxed)) return -1;
    auto const members = static_cast<std::uint32_t>(team);
    int const here = current_processor();
    if (claim_place(claims, here, members, static_cast<std::uint32_t>(processor_count))) return here;
    return move_to_a_free_place(member, members);
}

}  // namespace

void begin_placing() {
    placing.store(false);
    if (user_places_the_team() || !GetThreadGroupAffinity(GetCurrentThread(), &forming_group)) return;
    processor_count = 0;
    for (int number = 0; number < GROUP_SIZE; ++number) {
        if ((forming_group.Mask >> number & 1) != 0) processors_in_order[processor_count++] = number;
    }
    if (processor_count < 2 || forming_group.Group * GROUP_SIZE + GROUP_SIZE > MOST_PLACES) return;
    clear_claims(claims);
    placing.store(true);
}

int take_member_place(int member, int team) {
    member_cpu = place_member(member, team);
    return member_cpu;
}

int member_place() {
    return member_cpu;
}

void end_placing() {
    placing.store(false);
}
