#include <dlfcn.h>
#include <pthread.h>

#include "member_places.hpp"
#include "thread_creation.hpp"

std::atomic<std::uint32_t> threads_asked{0};

namespace {

using create_function = int (*)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*) noexcept;

// The C library's, found before main, so that no lookup runs on the stack
// of a thread that forms a team; on its first call where a library's
// initialiser makes a thread before that.
create_function create_thread = nullptr;

[[gnu::noinline]] create_function c_library_create() noexcept {
    if (create_thread == nullptr)
        create_thread = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    return create_thread;
}

[[gnu::constructor]] void find_c_library_create() {
    c_library_create();
}

[[gnu::noinline]] int create_first(pthread_t* thread, pthread_attr_t const* attributes, void* (*start)(void*),
                                   void* argument) noexcept {
    return c_library_create()(thread, attributes, start, argument);
}

// A member of a placed team that forms, moved off the forming thread's CPU
// as soon as it exists: one that started beside the forming thread would
// slow the rest of the team's start, or wait behind it.
[[gnu::noinline]] int create_off_forming_cpu(pthread_t* thread, pthread_attr_t const* attributes,
                                             void* (*start)(void*), void* argument) noexcept {
    int const made = c_library_create()(thread, attributes, start, argument);
    if (made == 0) keep_off_forming_cpu(*thread);
    return made;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, pthread_attr_t const* attributes, void* (*start)(void*),
                              void* argument) noexcept {
    threads_asked.fetch_add(1, std::memory_order_relaxed);
    if (keeping_off_forming_cpu.load(std::memory_order_relaxed))
        return create_off_forming_cpu(thread, attributes, start, argument);
    if (create_thread == nullptr) return create_first(thread, attributes, start, argument);
    return create_thread(thread, attributes, start, argument);
}
