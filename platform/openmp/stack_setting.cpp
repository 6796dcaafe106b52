#include "stack_setting.hpp"

#include <cstdint>
#include <optional>

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The setting of GCC's form, or nullopt where it has another.
std::optional<std::uint64_t> gnu_setting(char const* text, std::uint64_t largest) {
    while (is_c_space(*text)) ++text;
    // strtoul: a sign, then digits; a minus negates in unsigned long.
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (!is_digit(*text)) return std::nullopt;
    std::uint64_t number = 0;
    for (; is_digit(*text); ++text) {
        auto const digit = static_cast<std::uint64_t>(*text - '0');
        if (number > (largest - digit) / 10) return std::nullopt;  // strtoul's ERANGE
        number = number * 10 + digit;
    }
    if (negative && number != 0) number = largest - number + 1;
    while (is_c_space(*text)) ++text;
    int shift = 10;
    if (*text != '\0') {
        switch (lower(*text)) {
            case 'b': shift = 0; break;
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return std::nullopt;
        }
        ++text;
        while (is_c_space(*text)) ++text;
        if (*text != '\0') return std::nullopt;
    }
    if (number > (largest >> shift)) return std::nullopt;
    return number << shift;
}

// The setting of LLVM's form, or nullopt where it has another; unit is what
// a number without one counts in.
std::optional<std::uint64_t> llvm_setting(char const* text, std::uint64_t unit) {
    constexpr std::uint64_t MOST = (std::uint64_t{1} << 63) - 1;
    while (is_blank(*text)) ++text;
    if (!is_digit(*text)) return std::nullopt;
    std::uint64_t number = 0;
    bool beyond = false;
    for (; is_digit(*text); ++text) {
        auto const digit = static_cast<std::uint64_t>(*text - '0');
        if (number > (MOST - digit) / 10) beyond = true;
        if (!beyond) number = number * 10 + digit;
    }
    while (is_blank(*text)) ++text;
    if (*text != '\0') {
        // Zetta and yotta too, which no 64-bit count holds: any but 0 of
        // them is beyond it.
        char const* const units = "bkmgtpezy";
        int power = -1;
        for (int p = 0; units[p] != '\0'; ++p) {
            if (lower(*text) == units[p]) power = p;
        }
        if (power < 0) return std::nullopt;
        ++text;
        if (power > 0 && lower(*text) == 'b') ++text;
        while (is_blank(*text)) ++text;
        if (*text != '\0') return std::nullopt;
        if (power > 6) return beyond || number != 0 ? MOST : 0;
        unit = std::uint64_t{1} << (10 * power);
    }
    if (beyond || number > MOST / unit) return MOST;
    return number * unit;
}

}  // namespace

stack_request gnu_stack_request(environment env, std::uint64_t largest, std::uint64_t least) {
    for (char const* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        char const* const text = env(name);
        if (text == nullptr) continue;
        std::optional<std::uint64_t> const bytes = gnu_setting(text, largest);
        if (!bytes) continue;
        // The system refuses a stack below its least, and the runtime keeps its default.
        if (*bytes < least) return {std::nullopt, 0};
        return {bytes, 0};
    }
    return {std::nullopt, 0};
}

stack_request llvm_stack_request(environment env, std::optional<std::uint64_t> stack_limit) {
    // What a worker's stack holds beyond the setting, as the workers of the
    // runtime show it (the end-to-end WorkerStack tests read it from each):
    // 1024 bytes more for every thread, and 128 more for each before it.
    constexpr std::uint64_t EXTRA = 1024;
    constexpr std::uint64_t GROWTH = 128;
    constexpr std::uint64_t MOST_DEFAULT = std::uint64_t{64} << 20;
    std::uint64_t bytes = stack_limit && *stack_limit < MOST_DEFAULT ? *stack_limit : MOST_DEFAULT;
    struct source {
        char const* name;
        std::uint64_t unit;
    };
    for (source const s :
         {source{"KMP_STACKSIZE", 1}, source{"GOMP_STACKSIZE", 1024}, source{"OMP_STACKSIZE", 1024}}) {
        char const* const text = env(s.name);
        if (text == nullptr) continue;
        // The first that is set decides, even where it is not of the form.
        if (std::optional<std::uint64_t> const setting = llvm_setting(text, s.unit)) {
            bytes = *setting < LLVM_LEAST_STACK ? LLVM_LEAST_STACK : *setting;
        }
        break;
    }
    return {bytes > UINT64_MAX - EXTRA ? UINT64_MAX : bytes + EXTRA, GROWTH};
}
