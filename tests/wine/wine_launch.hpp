#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "case_name.hpp"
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
// of it, and that launch can itself fail.) Beside it, the same program
// without its team bound.
struct WindowsProgram {
    const char* what;
    const char* exe;
    const char* loader;
    const char* unbound;
};
// Beside the type, where the test framework looks for it.
PRINT_CASE_AS_WHAT(WindowsProgram)

inline constexpr WindowsProgram PARSUM64_WINDOWS{"parsum64_exe", PARSUM64_EXE, WINE64_LOADER,
                                                 PARSUM64_UNBOUND_EXE};
inline constexpr WindowsProgram PARSUM32_WINDOWS{"parsum32_exe", PARSUM32_EXE, WINE32_LOADER,
                                                 PARSUM32_UNBOUND_EXE};
// parsum32.exe as built beside its unbound program, run from a path of the
// same length.
inline constexpr WindowsProgram PARSUM32_BOUNDED{"parsum32_exe", PARSUM32_BOUNDED_EXE, WINE32_LOADER,
                                                 PARSUM32_UNBOUND_EXE};

// A launch of the program under its loader.
Launch program_launch(WindowsProgram const& program);

// The same without its team bound.
Launch unbound_launch(WindowsProgram const& program);
