// Threads reserved one after another as the system would place them, then
// released together.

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
reservation reserved[BLOCKS_TRIED_AT_MOST];

bool reserve(std::uint64_t bytes, std::size_t* held) {
    if (bytes > SIZE_MAX) return false;
    void* const at = reserve_block(static_cast<std::size_t>(bytes));
    if (at == nullptr) return false;
    reserved[(*held)++] = {at, static_cast<std::size_t>(bytes)};
    return true;
}

// How many threads are tried: wanted, or most, or as many as
// BLOCKS_TRIED_AT_MOST blocks hold, each thread blocks_each of them,
// whichever is least.
std::uint64_t threads_tried(std::uint64_t wanted, std::uint64_t most, std::size_t blocks_each) {
    std::uint64_t const held = BLOCKS_TRIED_AT_MOST / blocks_each;
    std::uint64_t const cap = most < held ? most : held;
    return wanted < cap ? wanted : cap;
}

}  // namespace

std::uint64_t stacks_that_reserve(std::uint64_t wanted, std::uint64_t most, std::uint64_t first,
                                  std::uint64_t growth, std::uint64_t const* beside, std::size_t beside_count,
                                  periodic_block periodic) {
    std::size_t const blocks = beside_count < BLOCKS_BESIDE_AT_MOST ? beside_count : BLOCKS_BESIDE_AT_MOST;
    // A periodic block is counted as one more a thread.
    std::uint64_t const tried = threads_tried(wanted, most, 1 + blocks + (periodic.bytes != 0 ? 1 : 0));
    std::uint64_t threads = 0;
    std::size_t held = 0;
    // In the order Wine takes them: a new chunk of TEBs, the blocks beside,
    // then the stack.
    for (std::uint64_t bytes = first; threads < tried; ++threads) {
        bool const due = periodic.bytes != 0 && periodic.every != 0 && threads >= periodic.first &&
                         (threads - periodic.first) % periodic.every == 0;
        bool all = !due || reserve(periodic.bytes, &held);
        for (std::size_t b = 0; all && b < blocks; ++b) all = reserve(beside[b], &held);
        if (all) all = reserve(bytes, &held);
        if (!all) break;
        bytes = bytes > UINT64_MAX - growth ? UINT64_MAX : bytes + growth;
    }
    for (std::size_t i = 0; i < held; ++i) release_block(reserved[i].at, reserved[i].bytes);
    return threads == tried && wanted > tried ? UNLIMITED : threads;
}
