#pragma once

#include <sys/syscall.h>

#include <sstream>
#include <string>

#include "process.hpp"

// A launch of the program this build made; a cross-built program runs under
// its emulator, whose command line is given word by word.
inline Launch program_launch() {
    Launch launch;
#ifdef PARSUM_PROGRAM_LAUNCHER
    std::istringstream words(PARSUM_PROGRAM_LAUNCHER);
    for (std::string word; words >> word;) launch.command.push_back(word);
#endif
    launch.command.push_back(PARSUM_PROGRAM_PATH);
    return launch;
}

// The setting that preloads a library of the program's own architecture into
// it. Under the emulator LD_PRELOAD would reach the emulator itself, so the
// emulator is told to set it for the program alone.
inline std::string program_preload(std::string const& library) {
#ifdef PARSUM_PROGRAM_LAUNCHER
    return "QEMU_SET_ENV=LD_PRELOAD=" + library;
#else
    return "LD_PRELOAD=" + library;
#endif
}

// The number /proc/PID/syscall gives the program's read: its own
// architecture's, which is this test's (0 on x86-64, 3 on i386, 63 on
// AArch64), or, for a program under qemu-user, the x86-64 build machine's,
// whose calls the emulator makes.
#ifdef PARSUM_PROGRAM_LAUNCHER
inline constexpr long PROGRAM_READ_CALL = 0;
#else
inline constexpr long PROGRAM_READ_CALL = SYS_read;
#endif
