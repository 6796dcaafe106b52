#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>

// Writes the result line "total elapsed\n" to standard output in one
// formatted-output call of the C runtime; its result is not looked at.
// The Windows C runtime's printf knows the length prefix "I64"; mingw-w64's
// libstdc++ routes printf to a formatter of its own, so the runtime's is
// called by its own name. Elsewhere the standard conversion for int64_t
// does the same job.
inline void write_result_line(std::int64_t total, std::int32_t elapsed) {
#if defined(_WIN32)
    __ms_printf("%I64d %d\n", total, elapsed);
#else
    std::printf("%" PRId64 " %d\n", total, elapsed);
#endif
}
