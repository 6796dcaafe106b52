// The context parsum was built with, one "name value" line each: the block
// sum variant it runs on this CPU, the additions a run makes and the total it
// prints. The harness takes its rates and its check of every run from here.
#include <cinttypes>
#include <cstdio>

#include "block_sum.hpp"
#include "sum_range.hpp"

int main() {
    std::printf("variant %s\n", chosen_block_sum_variant().name);
    std::printf("additions_per_run %" PRIu64 "\n", ADDITIONS_PER_RUN);
    std::printf("total %" PRId64 "\n", FULL_TOTAL);
    return 0;
}
