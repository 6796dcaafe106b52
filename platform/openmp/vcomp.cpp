#include "vcomp.hpp"

#include <omp.h>

#include "member_places.hpp"
#include "static_schedule.hpp"

namespace vcomp {

void _vcomp_fork(int run_parallel, int arg_count, void (*body)(std::int64_t*), std::int64_t* arg) {
    static_cast<void>(arg_count);
    begin_placing();
#pragma omp parallel if (run_parallel != 0)
    {
        take_member_place(omp_get_thread_num(), omp_get_num_threads());
        body(arg);
    }
    end_placing();
}

void _vcomp_for_static_simple_init_i8(std::int64_t first, std::int64_t last, std::int64_t step, int counts_up,
                                      std::int64_t* block_first, std::int64_t* block_last) {
    // The direction is carried by the sign of the step as well; the flag
    // only has to agree with it.
    static_cast<void>(counts_up);
    static_block(first, last, step, static_cast<std::uint32_t>(omp_get_num_threads()),
                 static_cast<std::uint32_t>(omp_get_thread_num()), block_first, block_last);
}

void _vcomp_for_static_end() {
    // A static loop without a barrier ("nowait") keeps no per-loop state in
    // the runtime, so there is nothing to release here.
}

}  // namespace vcomp
