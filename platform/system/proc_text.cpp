#include "proc_text.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

char const* skip_spaces(char const* text) {
    while (*text == ' ' || *text == '\t') ++text;
    return text;
}

bool starts_with(char const* text, char const* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The digits right at text in base, as many as there are; text itself in
// *end where there are none. (strtoull alone would skip spaces and take a
// sign, wrapping a negative number round.)
std::uint64_t number_at(char const* text, int base, char const** end) {
    auto const c = static_cast<unsigned char>(*text);
    if (base == 16 ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) {
        *end = text;
        return 0;
    }
    char* stop = nullptr;
    unsigned long long const n = std::strtoull(text, &stop, base);
    *end = stop;
    return n;
}

}  // namespace

std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
    return limit == UNLIMITED ? UNLIMITED : (limit > used ? limit - used : 0);
}

std::uint64_t limit_value(char const* line) {
    char const* const text = skip_spaces(line);
    char const* end = nullptr;
    std::uint64_t const n = number_at(text, 10, &end);
    return end == text ? UNLIMITED : n;
}

std::uint64_t loadavg_threads(char const* line) {
    char const* const slash = std::strchr(line, '/');
    if (slash == nullptr) return 0;
    char const* end = nullptr;
    std::uint64_t const n = number_at(slash + 1, 10, &end);
    return end == slash + 1 ? 0 : n;
}

bool parse_mapping(char const* line, mapping* m) {
    char const* end = nullptr;
    std::uint64_t const from = number_at(line, 16, &end);
    if (end == line || *end != '-') return false;
    char const* const second = end + 1;
    std::uint64_t const to = number_at(second, 16, &end);
    if (end == second || to < from) return false;
    *m = {from, to, std::strstr(end, "[stack]") != nullptr};
    return true;
}

char const* cgroup_pids_path(char const* line, int* version) {
    char const* const first = std::strchr(line, ':');
    if (first == nullptr) return nullptr;
    char const* const second = std::strchr(first + 1, ':');
    if (second == nullptr) return nullptr;
    char const* const path = second + 1;
    if (second == first + 1) {
        if (!starts_with(line, "0:")) return nullptr;
        *version = 2;
        return path;
    }
    // Version 1: controllers separated by commas between the two colons.
    for (char const* c = first + 1; c < second;) {
        char const* const comma = std::strchr(c, ',');
        char const* const stop = comma != nullptr && comma < second ? comma : second;
        if (stop - c == 4 && std::strncmp(c, "pids", 4) == 0) {
            *version = 1;
            return path;
        }
        c = stop + 1;
    }
    return nullptr;
}

bool cgroup_parent(char* path) {
    char* const slash = std::strrchr(path, '/');
    if (slash == nullptr || (slash == path && path[1] == '\0')) return false;
    if (slash == path) {
        path[1] = '\0';
    } else {
        *slash = '\0';
    }
    return true;
}

std::uint64_t status_value(char const* line, char const* field, int base) {
    if (!starts_with(line, field)) return UNLIMITED;
    char const* const text = skip_spaces(line + std::strlen(field));
    char const* end = nullptr;
    std::uint64_t const n = number_at(text, base, &end);
    return end == text ? UNLIMITED : n;
}

bool capabilities_pass_nproc(std::uint64_t effective) {
    constexpr std::uint64_t SYS_ADMIN = std::uint64_t{1} << 21;
    constexpr std::uint64_t SYS_RESOURCE = std::uint64_t{1} << 24;
    return (effective & (SYS_ADMIN | SYS_RESOURCE)) != 0;
}

std::uint64_t usable_pids(std::uint64_t pid_max) {
    constexpr std::uint64_t NEVER_REUSED = 300;
    return left_of(pid_max, NEVER_REUSED);
}

std::uint64_t system_threads_left(std::uint64_t threads_max, std::uint64_t pid_max, std::uint64_t running) {
    std::uint64_t const ids = usable_pids(pid_max);
    return left_of(threads_max < ids ? threads_max : ids, running);
}

std::uint64_t address_space_32_bit(char const* kernel_machine) {
    bool const kernel_64_bit =
        std::strcmp(kernel_machine, "x86_64") == 0 || std::strcmp(kernel_machine, "aarch64") == 0;
    return kernel_64_bit ? std::uint64_t{4} << 30 : std::uint64_t{3} << 30;
}
