#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// The lines of a file, read in pieces into a fixed buffer: nothing is
// allocated, as nothing of the program's own is. The buffer is static, not
// on the stack: the team bound reads these files before the team exists,
// on a main thread whose stack may be as small as the runtime alone needs,
// and only there, one file at a time (no caller reads a file inside the
// handler of another).

// The longest line handed on whole, without its newline.
inline constexpr std::size_t LONGEST_WHOLE_LINE = 4095;

// Calls line(text, whole) for each line of the file at path, in order; false
// if the file cannot be opened. A line longer than LONGEST_WHOLE_LINE is
// handed on once, as its first LONGEST_WHOLE_LINE bytes with whole false, and
// the rest of it is skipped: never a piece of a line as if it were a line.
template <typename F>
bool each_line(char const* path, F&& line) {
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Room for the longest whole line, its newline and the NUL put there.
    static char buffer[LONGEST_WHOLE_LINE + 2];
    std::size_t held = 0;
    bool skipping = false;  // inside a long line whose head was handed on
    while (true) {
        ssize_t const got = read(fd, buffer + held, LONGEST_WHOLE_LINE + 1 - held);
        if (got < 0 && errno == EINTR) continue;  // a signal, not the end of the file
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buffer[i] != '\n') continue;
            buffer[i] = '\0';
            if (!skipping) line(static_cast<char const*>(buffer + start), true);
            skipping = false;
            start = i + 1;
        }
        if (start == 0 && held == LONGEST_WHOLE_LINE + 1) {
            if (!skipping) {
                buffer[LONGEST_WHOLE_LINE] = '\0';
                line(static_cast<char const*>(buffer), false);
            }
            skipping = true;
            start = held;
        }
        std::memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    if (held > 0 && !skipping) {
        buffer[held] = '\0';
        line(static_cast<char const*>(buffer), true);
    }
    close(fd);
    return true;
}
