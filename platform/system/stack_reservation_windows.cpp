// A block reserved as VirtualAlloc reserves a thread's stack: addresses
// only, inaccessible, no memory.

#include <windows.h>

#include <cstddef>

#include "stack_reservation.hpp"

void* reserve_block(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

void release_block(void* at, std::size_t) {
    VirtualFree(at, 0, MEM_RELEASE);
}
