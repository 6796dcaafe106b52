#pragma once

#include <cinttypes>

// The format of the result line: a signed 64-bit total and a signed 32-bit
// elapsed time. The Windows C runtime's printf knows "I64"; elsewhere the
// standard conversion for int64_t does the same job.
#if defined(_WIN32)
#define RESULT_LINE_FORMAT "%I64d %d\n"
#else
#define RESULT_LINE_FORMAT "%" PRId64 " %d\n"
#endif
