#pragma once

#include <atomic>

// Where the members of a team run, where the user set no placement of
// their own (OMP_PROC_BIND, OMP_PLACES, GOMP_CPU_AFFINITY, KMP_AFFINITY):
// one member a CPU of the process's affinity mask, never held there. A team
// left to the scheduler alone starts two members on one CPU (a new thread
// is put beside the thread that made it) and a region of milliseconds ends
// before either is moved, at half its CPUs' speed.
//
// - While the team forms, each new thread is kept off the forming thread's
//   CPU (the thread creation calls keep_off_forming_cpu).
// - First thing in the region, each member gives its thread the process's
//   whole mask again and claims the CPU it is on. A member that finds its CPU
//   taken by another looks for a free one: on POSIX it first naps, and the
//   scheduler wakes it on an idle CPU where it finds one (distinct cores
//   first); else, and on Windows, it moves to a CPU no member holds, which
//   is never worse for the team than sharing one with another member. A team
//   larger than its CPUs is spread evenly over them.
// - A member is never left bound: the scheduler may move it off its CPU when
//   other work needs it.
//
// The runtime still forms, sizes and splits the team. Nothing here fails: a
// call the system refuses costs speed alone. One team at a time.

// On the forming thread, before the fork: whether this team is placed, and
// with what mask.
void begin_placing();

// First thing in the region, on every member: takes its place. Returns the
// CPU it holds, or -1 where it was left where the scheduler put it.
int take_member_place(int member, int team);

// On a member, in the region: the CPU take_member_place gave it, or -1. The
// place is the team's own record of where it put the member; where the
// member runs a moment later is the scheduler's.
int member_place();

// On the forming thread, once the region has ended.
void end_placing();

// Whether the user placed the team themselves: one of the runtimes' own
// placement settings is set.
bool user_places_the_team();

#if !defined(_WIN32)
#include <pthread.h>

// True while a placed team forms: the thread creation then calls
// keep_off_forming_cpu on each new thread.
extern std::atomic<bool> keeping_off_forming_cpu;

// Keeps a new thread off the forming thread's CPU until it takes its place.
void keep_off_forming_cpu(pthread_t thread);
#endif
