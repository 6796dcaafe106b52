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
    if (*value == '+') ++value;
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

namespace {

// One element of the list at text: blanks, a '+' or none, decimal digits,
// blanks; its value, or 0 where it is not a number from 1 to largest.
// *end is where it stopped.
std::uint64_t list_element(char const* text, std::uint64_t largest, char const** end) {
    while (is_blank(*text)) ++text;
    if (*text == '+') ++text;
    std::uint64_t value = 0;
    bool digits = false;
    bool within = true;
    for (; *text >= '0' && *text <= '9'; ++text) {
        auto const digit = static_cast<std::uint64_t>(*text - '0');
        digits = true;
        if (value > (largest - digit) / 10) within = false;
        if (within) value = value * 10 + digit;
    }
    while (is_blank(*text)) ++text;
    *end = text;
    return digits && within ? value : 0;
}

}  // namespace

std::uint64_t team_size_of(char const* text, std::uint64_t largest) {
    if (text == nullptr) return 0;
    std::uint64_t first = 0;
    for (char const* at = text;; ++at) {
        std::uint64_t const value = list_element(at, largest, &at);
        if (value == 0) return 0;
        if (first == 0) first = value;
        if (*at == '\0') return first;
        if (*at != ',') return 0;
    }
}

std::uint32_t first_guess(failure kind, std::uint32_t asked) {
    // A refused thread is the last one asked for, the team before it the
    // one that formed; an overflowing stack says nothing of that.
    return kind == failure::stack_overflow ? 0 : asked;
}

bool failed_on_the_setting(failure kind, std::uint32_t asked, bool setting_not_taken) {
    return setting_not_taken && asked == 0 &&
           (kind == failure::runtime_abort || kind == failure::runtime_exit);
}

bool stack_overflowed(std::uintptr_t at, std::uintptr_t sp, std::uintptr_t frame) {
    std::uintptr_t const page = 4096;
    // Below where the team began to form, and within a page of the stack
    // pointer either way: a push or a call writes below it, an alloca's
    // probe a page down.
    return sp != 0 && sp < frame && at + page >= sp && at < sp + page;
}

bool trial_formed(std::uint32_t exit_code) {
    // Anything else a child ends with, a crash or the runtime's own exit,
    // is a team that did not form.
    return exit_code == TRIAL_FORMED;
}

std::uint64_t pool_left_to_others(std::uint64_t size) {
    return size / POOL_SHARE;
}

std::uint64_t largest_sharing(std::uint64_t size, std::uint64_t in_use) {
    if (size == 0) return 0;
    std::uint64_t const taken = in_use + pool_left_to_others(size);
    // The new threads a team takes are all but the forming one.
    return taken >= size ? 1 : size - taken + 1;
}

std::uint32_t trial_failed_code(std::uint32_t guess) {
    return guess == 0 || guess > LARGEST_GUESS ? TRIAL_FAILED : TRIAL_GUESSED + guess;
}

std::uint32_t trial_guess(std::uint32_t exit_code) {
    return exit_code > TRIAL_GUESSED && exit_code - TRIAL_GUESSED <= LARGEST_GUESS ? exit_code - TRIAL_GUESSED
                                                                                   : 0;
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
    if (r.largest_tried && r.largest == 0) {
        std::snprintf(largest, sizeof largest,
                      "none: not even a team of 1 forms, whatever its size, so the runtime's own message "
                      "above says why");
    } else if (r.largest_tried && r.record.room != 0 && r.largest >= r.record.room) {
        std::snprintf(largest, sizeof largest,
                      "%" PRIu32
                      " beside the rest of the machine (the trials try none larger, leaving %" PRIu32
                      " threads of a pool it shares to others)",
                      r.largest, r.record.left);
    } else if (r.largest_tried) {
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
