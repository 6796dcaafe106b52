/*
 * Turns single lines of procfs and cgroup text into numbers, ranges and paths, and works out from
 * such figures how much room a limit leaves. The line parsers report a mismatch through nullopt,
 * null or false, and those with an output structure or version fill it only on success. For
 * cgroups the steps chain: a membership line gives a path and version, a mount line gives where a
 * hierarchy shows, the two are joined into a folder, and the path is then shortened one level at a
 * time. No state is kept between calls.
 */
#include "proc_text.hpp"

#include <cctype>
#include <cstdio>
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
    // isdigit and isxdigit are undefined for negative values other than EOF, which a plain char
    // can hold.
    auto const c = static_cast<unsigned char>(*text);
    if (base == 16 ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) {
        *end = text;
        return 0;
    }
    char* stop = nullptr;
    // A number too large for 64 bits comes back as the largest value, with end still past all its
    // digits.
    unsigned long long const n = std::strtoull(text, &stop, base);
    *end = stop;
    return n;
}

// The field of a mountinfo line that starts at text, unescaped into out
// (\ooo is the byte of that octal number); the text after it. Null where it
// is longer than capacity holds.
char const* mount_field(char const* text, char* out, std::size_t capacity) {
    std::size_t n = 0;
    while (*text != '\0' && *text != ' ') {
        char c = *text++;
        // The tests run left to right and stop at the first mismatch, so a backslash near the end
        // never leads to a read past the NUL.
        if (c == '\\' && text[0] >= '0' && text[0] <= '7' && text[1] >= '0' && text[1] <= '7' &&
            text[2] >= '0' && text[2] <= '7') {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space, which could not stand unescaped
            // because spaces separate the fields.
            c = static_cast<char>((text[0] - '0') * 64 + (text[1] - '0') * 8 + (text[2] - '0'));
            text += 3;
        }
        // One byte stays free for the NUL, so a capacity of 4 holds 3 characters.
        if (n + 1 >= capacity) return nullptr;
        out[n++] = c;
    }
    out[n] = '\0';
    return text;
}

// Whether a comma-separated list holds the word.
bool lists(char const* list, char const* word) {
    std::size_t const length = std::strlen(word);
    for (char const* at = list; *at != '\0';) {
        char const* const comma = std::strchr(at, ',');
        std::size_t const n = comma != nullptr ? static_cast<std::size_t>(comma - at) : std::strlen(at);
        // Comparing the lengths first keeps a word from matching an entry that merely begins with
        // it.
        if (n == length && std::strncmp(at, word, n) == 0) return true;
        if (comma == nullptr) break;
        at = comma + 1;
    }
    return false;
}

}  // namespace

std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
    // Use can exceed a limit, and a plain subtraction would then wrap to a huge room.
    return limit == UNLIMITED ? UNLIMITED : (limit > used ? limit - used : 0);
}

std::optional<std::uint64_t> limit_value(char const* line) {
    char const* const text = skip_spaces(line);
    if (starts_with(text, "max")) return UNLIMITED;
    char const* end = nullptr;
    std::uint64_t const n = number_at(text, 10, &end);
    if (end == text) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> loadavg_threads(char const* line) {
    // In "0.10 0.20 0.30 2/345 6789" the number after the slash, 345, is the total; the 2 before
    // it counts only the runnable ones.
    char const* const slash = std::strchr(line, '/');
    if (slash == nullptr) return std::nullopt;
    char const* end = nullptr;
    std::uint64_t const n = number_at(slash + 1, 10, &end);
    if (end == slash + 1) return std::nullopt;
    return n;
}

bool parse_mapping(char const* line, mapping* m) {
    char const* end = nullptr;
    std::uint64_t const from = number_at(line, 16, &end);
    if (end == line || *end != '-') return false;
    char const* const second = end + 1;
    std::uint64_t const to = number_at(second, 16, &end);
    // An empty range (to equal to from) is accepted; a reversed one is not, so to - from cannot
    // wrap.
    if (end == second || to < from) return false;
    *m = {from, to, std::strstr(end, "[stack]") != nullptr};
    return true;
}

char const* cgroup_pids_path(char const* line, int* version) {
    char const* const first = std::strchr(line, ':');
    if (first == nullptr) return nullptr;
    // Only the first two colons separate fields; a later one belongs to the path, as in
    // "4:pids:/a:b", which gives "/a:b".
    char const* const second = std::strchr(first + 1, ':');
    if (second == nullptr) return nullptr;
    char const* const path = second + 1;
    // Nothing between the colons means no controller list, which marks version 2 only together
    // with hierarchy id 0.
    if (second == first + 1) {
        if (!starts_with(line, "0:")) return nullptr;
        *version = 2;
        return path;
    }
    // Version 1: controllers separated by commas between the two colons.
    for (char const* c = first + 1; c < second;) {
        char const* const comma = std::strchr(c, ',');
        // The comma found may lie in the path, beyond the second colon, so the entry is cut at
        // whichever comes first.
        char const* const stop = comma != nullptr && comma < second ? comma : second;
        if (stop - c == 4 && std::strncmp(c, "pids", 4) == 0) {
            *version = 1;
            return path;
        }
        c = stop + 1;
    }
    return nullptr;
}

bool parse_cgroup_mount(char const* line, cgroup_mount* m) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    char const* text = line;
    for (int field = 0; field < 3; ++field) {
        text = std::strchr(text, ' ');
        if (text == nullptr) return false;
        ++text;
    }
    // Filled locally, so that *m stays untouched when a later field does not parse.
    cgroup_mount found{};
    text = mount_field(text, found.root, sizeof found.root);
    if (text == nullptr || *text != ' ') return false;
    text = mount_field(text + 1, found.point, sizeof found.point);
    if (text == nullptr) return false;
    // The number of optional fields varies, so the type is found by the lone dash and not by
    // counting.
    char const* const separator = std::strstr(text, " - ");
    if (separator == nullptr) return false;
    char const* const type = separator + 3;
    if (starts_with(type, "cgroup2 ")) {
        found.version = 2;
    } else if (starts_with(type, "cgroup ")) {
        char const* const source = type + std::strlen("cgroup ");
        char const* const options = std::strchr(source, ' ');
        if (options == nullptr || !lists(options + 1, "pids")) return false;
        found.version = 1;
    } else {
        return false;
    }
    *m = found;
    return true;
}

bool mount_holds(cgroup_mount const& m, char const* cgroup) {
    if (std::strcmp(m.root, "/") == 0) return true;
    std::size_t const n = std::strlen(m.root);
    // The byte after the prefix must end a path component: root "/a" holds "/a" and "/a/b" but not
    // "/ab".
    return std::strncmp(cgroup, m.root, n) == 0 && (cgroup[n] == '/' || cgroup[n] == '\0');
}

bool cgroup_folder(cgroup_mount const& m, char const* cgroup, char* folder, std::uint64_t capacity) {
    // The cgroup's path below the mount's root: all of it where the root is "/".
    if (!mount_holds(m, cgroup)) return false;
    char const* below = std::strcmp(m.root, "/") == 0 ? cgroup : cgroup + std::strlen(m.root);
    // The root cgroup adds nothing to the mount point, which avoids a trailing slash.
    if (std::strcmp(below, "/") == 0) below = "";
    int const length = std::snprintf(folder, capacity, "%s%s", m.point, below);
    // snprintf returns the length it needed; a cut path would name a different folder, so it
    // counts as failure.
    return length >= 0 && static_cast<std::uint64_t>(length) < capacity;
}

// Shortens path in place: "/a/b" becomes "/a", then "/", and the next call returns false, which
// ends a caller's walk upward.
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

std::optional<std::uint64_t> status_value(char const* line, char const* field, int base) {
    if (!starts_with(line, field)) return std::nullopt;
    // Only blanks are skipped before the digits, so field has to include the colon of a "Name:"
    // label.
    char const* const text = skip_spaces(line + std::strlen(field));
    char const* end = nullptr;
    std::uint64_t const n = number_at(text, base, &end);
    if (end == text) return std::nullopt;
    return n;
}

// Bits 21 and 24 are Linux's CAP_SYS_ADMIN and CAP_SYS_RESOURCE; either one exempts a process from
// RLIMIT_NPROC.
bool capabilities_pass_nproc(std::uint64_t effective) {
    constexpr std::uint64_t SYS_ADMIN = std::uint64_t{1} << 21;
    constexpr std::uint64_t SYS_RESOURCE = std::uint64_t{1} << 24;
    return (effective & (SYS_ADMIN | SYS_RESOURCE)) != 0;
}

std::uint64_t nproc_room(std::uint64_t limit, bool initial_namespace, std::uint64_t uid,
                         std::uint64_t effective_capabilities, std::uint64_t tasks_of_user) {
    if (limit == UNLIMITED || !initial_namespace) return UNLIMITED;
    if (uid == 0 || capabilities_pass_nproc(effective_capabilities)) return UNLIMITED;
    return left_of(limit, tasks_of_user);
}

std::uint64_t usable_pids(std::uint64_t pid_max) {
    constexpr std::uint64_t NEVER_REUSED = 300;
    // A pid_max of 32768 gives 32468; one of 300 or less gives 0.
    return left_of(pid_max, NEVER_REUSED);
}

std::uint64_t address_space_32_bit(char const* kernel_machine, bool limit_3gb) {
    bool const kernel_64_bit =
        std::strcmp(kernel_machine, "x86_64") == 0 || std::strcmp(kernel_machine, "aarch64") == 0;
    // A 64-bit kernel can give a 32-bit process the full 4 GiB unless the 3 GiB limit is set;
    // otherwise 3 GiB is assumed.
    return kernel_64_bit && !limit_3gb ? std::uint64_t{4} << 30 : std::uint64_t{3} << 30;
}
