#pragma once

#include <cstdint>

// The operating system's real-time (wall-clock) system time, which follows
// settings of the clock, as an unsigned count of 100 ns intervals from a fixed
// epoch. Only differences of counts are meaningful.
std::uint64_t system_time_now();

// The count for a POSIX timespec. Seconds before the epoch wrap like any other
// unsigned value, which differences tolerate.
constexpr std::uint64_t system_time_from_timespec(std::int64_t seconds, std::int64_t nanoseconds) {
    return static_cast<std::uint64_t>(seconds) * 10000000u + static_cast<std::uint64_t>(nanoseconds) / 100u;
}

// The count for the two halves of a Windows FILETIME.
constexpr std::uint64_t system_time_from_filetime(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::uint64_t>(high) << 32 | low;
}
