#pragma once

#include <cstdint>

// The system time's unit, the 100 ns interval: nanoseconds in one, and how
// many make a second and a millisecond.
inline constexpr std::uint64_t NANOSECONDS_PER_INTERVAL = 100;
inline constexpr std::uint64_t INTERVALS_PER_SECOND = 1000000000 / NANOSECONDS_PER_INTERVAL;
inline constexpr std::uint64_t INTERVALS_PER_MS = INTERVALS_PER_SECOND / 1000;

// The operating system's real-time (wall-clock) system time, which follows
// settings of the clock, as an unsigned count of 100 ns intervals from a fixed
// epoch. Only differences of counts are meaningful.
std::uint64_t system_time_now();

// The count for a POSIX timespec. Seconds before the epoch wrap like any other
// unsigned value, which differences tolerate.
constexpr std::uint64_t system_time_from_timespec(std::int64_t seconds, std::int64_t nanoseconds) {
    return static_cast<std::uint64_t>(seconds) * INTERVALS_PER_SECOND +
           static_cast<std::uint64_t>(nanoseconds) / NANOSECONDS_PER_INTERVAL;
}

// The count for the two halves of a Windows FILETIME.
constexpr std::uint64_t system_time_from_filetime(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::uint64_t>(high) << 32 | low;
}
