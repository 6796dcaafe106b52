#include <time.h>

#include "system_time.hpp"

std::uint64_t system_time_now() {
    // CLOCK_REALTIME and nothing else: the benchmark times what the system
    // clock shows, steps of the clock included, not a monotonic or CPU clock.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return system_time_from_timespec(now.tv_sec, now.tv_nsec);
}
