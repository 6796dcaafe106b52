#pragma once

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
