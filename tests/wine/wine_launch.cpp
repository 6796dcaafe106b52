#include "wine_launch.hpp"

#include <string>

std::vector<std::string> wine_environment() {
    // A prefix and a home of the suite's own: whatever Wine writes stays in
    // the build tree. No debug output, no Mono or Gecko installer, and no
    // menu builder, which would write desktop entries into the home.
    return {"WINEPREFIX=" WINE_PREFIX, "HOME=" WINE_HOME, "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"};
}

Launch wine_launch(std::vector<std::string> const& command) {
    Launch l;
    l.command = command;
    l.extra_env = wine_environment();
    return l;
}

Launch program_launch(WindowsProgram const& program) {
    return wine_launch({program.loader, program.exe});
}
