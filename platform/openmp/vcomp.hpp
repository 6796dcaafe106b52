#pragma once

#include <cstdint>

// Our stand-in for the operations of the OpenMP runtime that the benchmark
// uses, written over the standard OpenMP API of the compiler's runtime: the
// three of the region and its loop, whose names and arguments follow the
// runtime the benchmark was designed for, so the kernel and main read the
// same on every platform.
namespace vcomp {

// Runs body(arg) on every member of the default team (OMP_NUM_THREADS governs
// its size), the calling thread included, and returns when all have finished.
// Each member first takes its place, one a CPU (member_places.hpp).
// When run_parallel is 0 the body runs on the calling thread alone.
// arg_count is the number of body arguments; only one is ever passed.
void _vcomp_fork(int run_parallel, int arg_count, void (*body)(std::int64_t*), std::int64_t* arg);

// Stores the calling member's block of the loop first..last by step under the
// static schedule without a chunk size (see static_block). counts_up is 1 for
// an upward loop with a positive step, 0 for a downward one.
void _vcomp_for_static_simple_init_i8(std::int64_t first, std::int64_t last, std::int64_t step, int counts_up,
                                      std::int64_t* block_first, std::int64_t* block_last);

// Ends the calling member's share of the loop begun by the call above.
void _vcomp_for_static_end();

}  // namespace vcomp
