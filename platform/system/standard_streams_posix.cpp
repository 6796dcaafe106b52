// Sets the standard streams up before main the way the Windows C runtime
// does by itself: input read through a 4096-byte buffer, output to a
// character device (a terminal, a serial line, a printer) shown line by
// line, output to a file or pipe held in a 4096-byte buffer until exit. On
// Windows nothing of this is needed, so this file is POSIX only.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "startup_order.hpp"

namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 4096;

char stdin_buffer[STREAM_BUFFER_SIZE];
char stdout_buffer[STREAM_BUFFER_SIZE];

// What the one read of standard input delivered beyond the character taken is
// discarded at exit. glibc would instead seek a file on standard input back to
// the first unread byte, handing it to whoever shares the descriptor.
void discard_unread_input() {
    __fpurge(stdin);
}

bool is_character_device(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// The C runtime's part of start-up, so before every initialiser of the
// program (see startup_order.hpp). Not earlier (.preinit_array): libraries
// preloaded into the program, libfaketime among them, must have started
// before its calls reach them.
[[gnu::constructor(STANDARD_STREAMS_PRIORITY)]] void set_up_standard_streams() {
    // A write to a pipe whose reader has gone must fail like any other write,
    // as it does on Windows, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(discard_unread_input);
    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    std::setvbuf(stdout, stdout_buffer, is_character_device(STDOUT_FILENO) ? _IOLBF : _IOFBF,
                 sizeof stdout_buffer);
}

}  // namespace
