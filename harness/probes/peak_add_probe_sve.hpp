#pragma once

#include <cstdint>

// The peak-rate probe's SVE chains, compiled for SVE in a file of their own:
// call them only where the CPU has SVE.

// 64-bit lanes in one SVE vector of this CPU.
int sve_lanes();

// rounds of 12 independent vector additions of one into a chain each; the sum
// of every lane of every chain.
std::uint64_t sve_chains(std::uint64_t rounds);
