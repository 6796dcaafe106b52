#include <windows.h>

#include "system_time.hpp"

std::uint64_t system_time_now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return system_time_from_filetime(now.dwHighDateTime, now.dwLowDateTime);
}
