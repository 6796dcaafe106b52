#include "team_bound.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "vcomp.hpp"

namespace {

// What limits a team: each limit's room for new threads, in the order the
// line names them when two allow the same.
enum limit { THREADS, MAPPINGS, ADDRESS_SPACE, FORKING_STACK, LIMITS };

void new_threads_by_limit(team_resources const& r, std::uint64_t (&room)[LIMITS]) {
    room[THREADS] = r.threads_left;
    room[MAPPINGS] = r.mappings_left / MAPPINGS_PER_THREAD;
    room[ADDRESS_SPACE] = r.address_space_left / (r.thread_stack_bytes + THREAD_STACK_GUARD);
    // The runtime's start blocks cover every member, the forking thread too.
    std::uint64_t const by_stack = r.forking_stack_left / FORK_STACK_PER_MEMBER;
    room[FORKING_STACK] = by_stack == 0 ? 0 : by_stack - 1;
}

// The fewest new threads any limit leaves room for.
std::uint64_t fewest(std::uint64_t const (&room)[LIMITS]) {
    return *std::min_element(std::begin(room), std::end(room));
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::uint64_t stack_size_setting(char const* text, std::uint64_t largest) {
    if (text == nullptr) return 0;
    while (is_space(*text)) ++text;
    if (*text < '0' || *text > '9') return 0;
    std::uint64_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        auto const digit = static_cast<std::uint64_t>(*text - '0');
        if (number > (UINT64_MAX - digit) / 10) return 0;
        number = number * 10 + digit;
    }
    while (is_space(*text)) ++text;
    int shift = 10;
    switch (*text) {
        case 'b':
        case 'B':
            shift = 0;
            ++text;
            break;
        case 'k':
        case 'K':
            shift = 10;
            ++text;
            break;
        case 'm':
        case 'M':
            shift = 20;
            ++text;
            break;
        case 'g':
        case 'G':
            shift = 30;
            ++text;
            break;
        default: break;
    }
    while (is_space(*text)) ++text;
    if (*text != '\0' || number > (largest >> shift)) return 0;
    return number << shift;
}

std::uint64_t runtime_thread_stack(std::uint64_t default_bytes) {
    for (char const* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        // Read before main's team exists, while this is the only thread.
        char const* const setting = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
        std::uint64_t const bytes = stack_size_setting(setting, std::numeric_limits<unsigned long>::max());
        if (bytes != 0) return bytes < LEAST_THREAD_STACK ? default_bytes : bytes;
    }
    return default_bytes;
}

std::uint64_t largest_team(team_resources const& r) {
    std::uint64_t room[LIMITS];
    new_threads_by_limit(r, room);
    return fewest(room) + 1;
}

bool refuse_team(std::uint64_t size, team_resources const& r, char* message, std::uint64_t capacity) {
    std::uint64_t room[LIMITS];
    new_threads_by_limit(r, room);
    std::uint64_t const largest = fewest(room) + 1;
    if (size <= largest) return false;
    int binding = THREADS;
    while (room[binding] != largest - 1) ++binding;
    std::uint64_t const wanted = size - 1;
    char why[160];
    switch (binding) {
        case THREADS:
            std::snprintf(why, sizeof why, "the system lets this process create %" PRIu64 " more threads",
                          r.threads_left);
            break;
        case MAPPINGS:
            std::snprintf(why, sizeof why,
                          "the system's memory mappings (vm.max_map_count) leave room for %" PRIu64
                          " more thread stacks",
                          room[MAPPINGS]);
            break;
        case ADDRESS_SPACE:
            std::snprintf(why, sizeof why,
                          "%" PRIu64 " thread stacks of %" PRIu64 " KiB need more than the %" PRIu64
                          " MiB of address space left",
                          wanted, r.thread_stack_bytes / 1024,
                          r.address_space_left / (std::uint64_t{1} << 20));
            break;
        default:
            std::snprintf(why, sizeof why,
                          "the runtime's team start needs more than the %" PRIu64
                          " KiB of stack left to the thread that forms it",
                          r.forking_stack_left / 1024);
            break;
    }
    std::snprintf(message, capacity,
                  "a team of %" PRIu64 " threads cannot be formed: %s; the largest that can is %" PRIu64
                  " (OMP_NUM_THREADS)",
                  size, why, largest);
    return true;
}

bool team_can_form(char const* program) {
    char message[320];
    team_resources r = current_team_resources();
    r.thread_stack_bytes = runtime_thread_stack(r.thread_stack_bytes);
    if (!refuse_team(vcomp::default_team_size(), r, message, sizeof message)) return true;
    std::fprintf(stderr, "%s: %s\n", program, message);
    return false;
}
