#include <pthread.h>

#include "thread_creation.hpp"

extern "C" int __real_pthread_create(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);

std::atomic<std::uint32_t> threads_asked{0};

// libgomp makes its threads through winpthreads, linked in statically: the
// linker sends its calls here (--wrap=pthread_create).
extern "C" int __wrap_pthread_create(pthread_t* thread, pthread_attr_t const* attributes,
                                     void* (*start)(void*), void* argument) {
    threads_asked.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_create(thread, attributes, start, argument);
}
