#include "sum_worker.hpp"

#include <atomic>

#include "sum_range.hpp"
#include "vcomp.hpp"

// A true 64-bit atomic on every target, the 32-bit one included, where main
// aligns total to required_alignment, which is 8.
static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int64_t>::required_alignment == 8);

void sum_range_worker(std::int64_t first, std::int64_t last, block_sum_function sum, std::int64_t* total) {
    std::int64_t block_first = 0;
    std::int64_t block_last = 0;
    vcomp::_vcomp_for_static_simple_init_i8(first, last, 1, 1, &block_first, &block_last);
    if (block_first <= block_last) {
        std::uint64_t const partial = sum(block_first, block_last);
        // Atomic signed arithmetic wraps by definition; the conversion of the
        // unsigned partial is modular.
        std::atomic_ref<std::int64_t>(*total).fetch_add(static_cast<std::int64_t>(partial));
    }
    vcomp::_vcomp_for_static_end();
}

void sum_worker(std::int64_t* total) {
    sum_range_worker(SUM_FIRST, SUM_LAST, block_sum, total);
}
