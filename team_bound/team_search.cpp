#include "team_search.hpp"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

team_search search_after_failure(std::uint64_t requested, std::uint32_t guess) {
    team_search s;
    // A trial never asks for more than an int holds, however many failed.
    s.failed = requested > LARGEST_TRIAL ? LARGEST_TRIAL + 1 : static_cast<std::uint32_t>(requested);
    s.guess = guess;
    return s;
}

std::uint32_t next_trial(team_search const& s) {
    if (s.failed <= s.formed + 1) return 0;
    if (s.guess > s.formed && s.guess < s.failed) return s.guess;
    // The guess formed: one more must fail for it to be the largest.
    if (s.guess != 0 && s.guess == s.formed) return s.formed + 1;
    return s.formed + (s.failed - s.formed) / 2;
}

team_search after_trial(team_search s, std::uint32_t size, bool formed, std::uint32_t guess) {
    if (formed) {
        s.formed = size;
        // Past the guess and the one after it, only halving is left.
        if (size != s.guess) s.guess = 0;
    } else {
        s.failed = size;
        s.guess = guess;
    }
    return s;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool write_first_team_size(char* value, std::uint32_t size) {
    if (value == nullptr) return false;
    while (is_blank(*value)) ++value;
    std::size_t width = 0;
    while (value[width] >= '0' && value[width] <= '9') ++width;
    std::size_t needed = 1;
    for (std::uint32_t rest = size / 10; rest != 0; rest /= 10) ++needed;
    if (width < needed) return false;
    for (std::size_t i = width; i > 0; --i) {
        value[i - 1] = static_cast<char>('0' + size % 10);
        size /= 10;
    }
    return true;
}

std::uint64_t team_size_of(char const* text) {
    if (text == nullptr) return 0;
    while (is_blank(*text)) ++text;
    std::uint64_t size = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        auto const digit = static_cast<std::uint64_t>(*text - '0');
        size = size > (UINT64_MAX - digit) / 10 ? UINT64_MAX : size * 10 + digit;
    }
    return size;
}

namespace {

char const* signal_name(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
#ifdef SIGBUS
        case SIGBUS: return "SIGBUS";
#endif
        default: return "a fatal signal";
    }
}

}  // namespace

void write_refusal(refusal const& r, char* out, std::size_t capacity) {
    char cause[160];
    std::uint32_t const asked = r.record.made;
    switch (r.record.first) {
        case failure::stack_overflow:
            std::snprintf(cause, sizeof cause, "the thread that forms it ran out of stack");
            break;
        case failure::crashed:
            std::snprintf(cause, sizeof cause,
                          "the OpenMP runtime crashed forming it (%s), after asking for %" PRIu32
                          " new threads",
                          signal_name(static_cast<int>(r.record.detail)), asked);
            break;
        case failure::runtime_abort:
            std::snprintf(cause, sizeof cause,
                          "the OpenMP runtime aborted forming it, after asking for %" PRIu32 " new threads",
                          asked);
            break;
        case failure::runtime_exit:
        case failure::none:
            std::snprintf(cause, sizeof cause,
                          "the OpenMP runtime gave up forming it, after asking for %" PRIu32 " new threads",
                          asked);
            break;
    }
    char largest[200];
    if (r.largest_tried) {
        std::snprintf(largest, sizeof largest, "%" PRIu32, r.largest);
    } else {
        std::snprintf(largest, sizeof largest, "at most %" PRIu32 " (%s)", r.largest, r.why_untried);
    }
    std::snprintf(out, capacity,
                  "%s: a team of %" PRIu64
                  " threads cannot be formed: %s; the largest that can is %s "
                  "(OMP_NUM_THREADS)%s%s",
                  r.program, r.record.requested, cause, largest,
                  r.limits[0] != '\0' ? "; limits on threads here: " : "", r.limits);
}
