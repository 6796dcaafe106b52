#pragma once

#include "process.hpp"

// A launch of the program this build made.
inline Launch program_launch() {
    Launch launch;
    launch.command = {PARSUM_PROGRAM_PATH};
    return launch;
}
