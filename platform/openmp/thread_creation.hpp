#pragma once

#include <atomic>
#include <cstdint>

// Every thread the runtimes make passes through a thread creation of ours
// before the C library's (POSIX: the executable's own pthread_create, which
// the dynamic linker finds first; Windows: the linker's --wrap). It counts
// the attempts, for the team bound, and hands each on as a tail call, so
// that the forming thread's stack goes no deeper than the C library's own
// and a refused thread is seen where the runtime gives up. While a placed
// team forms (POSIX), it jumps instead to a helper that makes the call and
// then keeps the new member off the forming thread's CPU
// (member_places.hpp): one frame deeper, in the program and its twin
// without the team bound alike.

// The threads asked for since the count was last set to 0.
extern std::atomic<std::uint32_t> threads_asked;
