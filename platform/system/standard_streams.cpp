// Sets the standard streams up before main, as the Windows C runtime does:
// input read through a 4096-byte buffer, output to a terminal shown line by
// line, output to a file or pipe held in a 4096-byte buffer until exit.

#include <cstdio>

#include <cstdlib>

#if !defined(_WIN32)
#include <stdio_ext.h>
#include <unistd.h>
#include <csignal>
#endif

#include "standard_streams.hpp"

namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 4096;

char stdin_buffer[STREAM_BUFFER_SIZE];
char stdout_buffer[STREAM_BUFFER_SIZE];

bool stdout_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

#if !defined(_WIN32)
// What the one read of standard input delivered beyond the character taken is
// discarded at exit. glibc would instead seek a file on standard input back to
// the first unread byte, handing it to whoever shares the descriptor.
void discard_unread_input() {
    __fpurge(stdin);
}
#endif

// Runs after the start-up clock reading (priority 101), before main.
[[gnu::constructor(102)]] void set_up_standard_streams() {
#if !defined(_WIN32)
    // A write to a pipe whose reader has gone must fail like any other write,
    // as it does on Windows, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(discard_unread_input);
#endif
    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    std::setvbuf(stdout, stdout_buffer, stdout_is_terminal() ? _IOLBF : _IOFBF, sizeof stdout_buffer);
}

}  // namespace
