#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "member_places.hpp"
#include "place_claims.hpp"

std::atomic<bool> keeping_off_forming_cpu{false};

namespace {

// Written on the forming thread before the fork, read by the members and
// by the thread creation while the team forms.
std::atomic<bool> placing{false};
cpu_set_t process_cpus;
cpu_set_t forming_cpus;  // the process's, without the forming thread's
int cpus_in_order[MOST_PLACES];
int cpu_count = 0;
place_claims claims;
thread_local int member_cpu = -1;  // what the member took

void set_own_cpus(cpu_set_t const& cpus) {
    sched_setaffinity(0, sizeof cpus, &cpus);
}

// Long enough that the member really leaves its CPU, whose scheduler then
// wakes it on an idle CPU nearby where it finds one, whole cores first: the
// system's own answer to which CPU is free, and no binding.
void nap_for_a_free_cpu() {
    timespec const nap{0, 20000};
    nanosleep(&nap, nullptr);
}

// The first CPU, counted from the member's own turn, that still has room
// for it: moved to, and released again. A CPU no member holds is never
// worse for the team than one another member holds, whose share takes as
// long as its own; and a member released may be moved off it again.
int move_to_a_free_place(int member, std::uint32_t team) {
    for (int k = 0; k < cpu_count; ++k) {
        int const cpu = cpus_in_order[(member + k) % cpu_count];
        if (!claim_place(claims, cpu, team, static_cast<std::uint32_t>(cpu_count))) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        set_own_cpus(one);
        set_own_cpus(process_cpus);
        return cpu;
    }
    return -1;
}

// The CPU the member takes, or -1 where it is left where it is.
int place_member(int member, int team) {
    if (!placing.load(std::memory_order_relaxed)) return -1;
    auto const members = static_cast<std::uint32_t>(team);
    auto const cpus = static_cast<std::uint32_t>(cpu_count);
    // Every thread of the team exists once a member runs.
    if (member == 0) {
        keeping_off_forming_cpu.store(false, std::memory_order_relaxed);
    } else {
        set_own_cpus(process_cpus);
    }
    int cpu = sched_getcpu();
    if (cpu < 0) return -1;
    if (claim_place(claims, cpu, members, cpus)) return cpu;
    // Another member holds it. Where a CPU may be idle, the scheduler's own
    // choice first; it stops looking once the cache's CPUs have been busy a
    // while (as in runs back to back), so then the first CPU with room.
    if (members <= cpus) {
        nap_for_a_free_cpu();
        cpu = sched_getcpu();
        if (claim_place(claims, cpu, members, cpus)) return cpu;
    }
    return move_to_a_free_place(member, members);
}

}  // namespace

void begin_placing() {
    placing.store(false);
    keeping_off_forming_cpu.store(false);
    if (user_places_the_team() || sched_getaffinity(0, sizeof process_cpus, &process_cpus) != 0) return;
    cpu_count = 0;
    for (int cpu = 0; cpu < MOST_PLACES && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &process_cpus)) cpus_in_order[cpu_count++] = cpu;
    }
    if (cpu_count < 2) return;
    clear_claims(claims);
    forming_cpus = process_cpus;
    int const here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE) CPU_CLR(here, &forming_cpus);
    placing.store(true);
    keeping_off_forming_cpu.store(true);
}

void keep_off_forming_cpu(pthread_t thread) {
    pthread_setaffinity_np(thread, sizeof forming_cpus, &forming_cpus);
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
    keeping_off_forming_cpu.store(false);
}
