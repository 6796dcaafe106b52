// A block reserved as the C library maps a thread's stack (an anonymous
// private mapping), but inaccessible and without swap: it holds no memory,
// only addresses.

#include <sys/mman.h>

#include <cstddef>

#include "stack_reservation.hpp"

void* reserve_block(std::size_t bytes) {
    void* const at = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

void release_block(void* at, std::size_t bytes) {
    munmap(at, bytes);
}
