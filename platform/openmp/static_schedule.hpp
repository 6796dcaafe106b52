#pragma once

#include <cstdint>

// The block of one member of a team under the OpenMP static schedule without
// a chunk size, cut the way libgomp cuts it: with n iterations and t members,
// q = n / t and r = n % t, members below r get q + 1 iterations, the rest q.
// Blocks are contiguous, disjoint, in member order and cover the loop once.
//
// The loop runs from first to last, both included, by step: upward when
// step > 0 (empty if first > last), downward when step < 0 (empty if
// first < last). An empty block is always stored as first 1, last 0 for an
// upward loop and first 0, last 1 for a downward one, so a caller tests
// emptiness with the loop's own comparison. The trip count is computed
// unsigned because last - first can exceed the signed range; loops of 2^64
// iterations are not representable and not supported. step must not be 0.
void static_block(std::int64_t first, std::int64_t last, std::int64_t step, std::uint32_t team_size,
                  std::uint32_t member, std::int64_t* block_first, std::int64_t* block_last);
