// Names the block_sum variant that parsum runs on this CPU.
#include <cstdio>

#include "block_sum.hpp"

int main() {
    std::printf("%s\n", chosen_block_sum_variant().name);
    return 0;
}
