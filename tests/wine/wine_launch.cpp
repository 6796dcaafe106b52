#include "wine_launch.hpp"

#include <sys/personality.h>

#include <string>

namespace {

// Every Wine process maps Windows's shared user data at 0x7ffe0000 early in
// its start. Debian's Wine has no preloader to reserve that address: its
// loader sits at 0x7d000000, and the kernel starts a 64-bit process's heap
// anywhere up to 1 GiB above its image. Where the heap lands over 0x7ffe0000
// the process dies before the program runs ("failed to map the shared user
// data", which WINEDEBUG=-all keeps silent): about one 64-bit start in a
// thousand, and a console run starts two (the program's console host too).
// Without the randomisation, which every process started from here on
// inherits, the heap starts right after the loader.
void fix_address_layout() {
    int const current = personality(0xffffffff);
    if (current != -1 && (current & ADDR_NO_RANDOMIZE) == 0) {
        static_cast<void>(personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE));
    }
}

}  // namespace

std::vector<std::string> wine_environment() {
    // A prefix and a home of the suite's own: whatever Wine writes stays in
    // the build tree. No debug output, no Mono or Gecko installer, and no
    // menu builder, which would write desktop entries into the home.
    return {"WINEPREFIX=" WINE_PREFIX, "HOME=" WINE_HOME, "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"};
}

Launch wine_launch(std::vector<std::string> const& command) {
    fix_address_layout();
    Launch l;
    l.command = command;
    l.extra_env = wine_environment();
    return l;
}

Launch program_launch(WindowsProgram const& program) {
    return wine_launch({program.loader, program.exe});
}

Launch unbound_launch(WindowsProgram const& program) {
    return wine_launch({program.loader, program.unbound});
}
