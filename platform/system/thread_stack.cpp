// What a new thread reserves for its stack, by each system's rule: pure
// arithmetic, built on every platform so that the tests check both.

#include <cstdint>
#include <optional>

#include "team_resources.hpp"

namespace {

std::uint64_t rounded_up(std::uint64_t bytes, std::uint64_t unit) {
    std::uint64_t const rest = bytes % unit;
    if (rest == 0) return bytes;
    return bytes > UINT64_MAX - (unit - rest) ? UINT64_MAX : bytes + (unit - rest);
}

}  // namespace

std::uint64_t posix_thread_reserve(std::optional<std::uint64_t> asked, std::uint64_t system_default,
                                   std::uint64_t page) {
    return asked ? rounded_up(*asked, page) : system_default;
}

std::uint64_t windows_thread_reserve(std::optional<std::uint64_t> asked, std::uint64_t image_reserve) {
    if (!asked) return image_reserve;
    std::uint64_t const committed = rounded_up(*asked, std::uint64_t{1} << 20);
    return committed > image_reserve ? committed : image_reserve;
}
