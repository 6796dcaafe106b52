// Prints the stack size that this build's OpenMP runtime gave the first of
// its new threads, as the thread itself finds it (pthread_getattr_np): what
// the team bound's reading of the runtime's stack settings is checked
// against.

#include <omp.h>
#include <pthread.h>

#include <cstddef>
#include <cstdio>

int main() {
    std::size_t stack = 0;
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == 1) {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
        }
    }
    std::printf("%zu\n", stack);
    return stack != 0 ? 0 : 1;
}
