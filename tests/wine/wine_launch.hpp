#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.hpp"

// Running Windows programs under Wine the way every test of the suite does:
// in the suite's own prefix and home directory in the build tree, with the
// same settings as the session fixture that started Wine for them.

// The Wine settings of every Wine process the suite starts.
std::vector<std::string> wine_environment();

// A launch of command with the Wine settings.
Launch wine_launch(std::vector<std::string> const& command);

// A parsum program and the Wine loader of its own bitness, which runs it as
// the very process we start. (The 32-bit loader that the wine command picks
// would start a 64-bit program through a start.exe of its own, as a child
// of it, and that launch can itself fail.)
struct WindowsProgram {
    const char* what;
    const char* exe;
    const char* loader;
};

inline constexpr WindowsProgram PARSUM64_WINDOWS{"parsum64_exe", PARSUM64_EXE, WINE64_LOADER};
inline constexpr WindowsProgram PARSUM32_WINDOWS{"parsum32_exe", PARSUM32_EXE, WINE32_LOADER};
// parsum32.exe and the same program without its team bound, run from paths
// of one length.
inline constexpr WindowsProgram PARSUM32_BOUNDED{"parsum32_exe", PARSUM32_BOUNDED_EXE, WINE32_LOADER};
inline constexpr WindowsProgram PARSUM32_UNBOUND{"parsum32_exe_unbound", PARSUM32_UNBOUND_EXE, WINE32_LOADER};

// A launch of the program under its loader.
Launch program_launch(WindowsProgram const& program);
