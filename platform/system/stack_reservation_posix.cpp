// Thread stacks reserved as the C library maps them (an anonymous private
// mapping of the stack and its guard), but inaccessible and without swap:
// they hold no memory, only addresses.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "stack_reservation.hpp"
#include "team_resources.hpp"

namespace {

// Where each reservation lies, to release it: static, since nothing of the
// program's own is allocated and the stack may be small; only the entries
// used are ever touched.
struct reservation {
    void* at;
    std::size_t bytes;
};
reservation reserved[STACKS_TRIED_AT_MOST];

}  // namespace

std::uint64_t stacks_that_reserve(std::uint64_t wanted, std::uint64_t first, std::uint64_t growth,
                                  std::uint64_t guard) {
    std::uint64_t const tried = wanted < STACKS_TRIED_AT_MOST ? wanted : STACKS_TRIED_AT_MOST;
    std::uint64_t held = 0;
    std::uint64_t bytes = first;
    for (; held < tried; ++held) {
        std::uint64_t const with_guard = bytes > UINT64_MAX - guard ? UINT64_MAX : bytes + guard;
        if (with_guard > SIZE_MAX) break;
        void* const at = mmap(nullptr, static_cast<std::size_t>(with_guard), PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) break;
        reserved[held] = {at, static_cast<std::size_t>(with_guard)};
        bytes = bytes > UINT64_MAX - growth ? UINT64_MAX : bytes + growth;
    }
    for (std::uint64_t i = 0; i < held; ++i) munmap(reserved[i].at, reserved[i].bytes);
    return held == tried && wanted > tried ? UNLIMITED : held;
}
