#include "member_places.hpp"

#include <cstdlib>
#include <initializer_list>

bool user_places_the_team() {
    for (char const* setting : {"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY"}) {
        // Read on the forming thread alone, before the team exists.
        char const* const value = std::getenv(setting);  // NOLINT(concurrency-mt-unsafe)
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}
