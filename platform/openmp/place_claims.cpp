#include "place_claims.hpp"

void clear_claims(place_claims& claims) {
    for (auto& held : claims.held) held.store(0, std::memory_order_relaxed);
    claims.fuller.store(0, std::memory_order_relaxed);
}

bool claim_place(place_claims& claims, int cpu, std::uint32_t team, std::uint32_t cpus) {
    if (cpu < 0 || cpu >= MOST_PLACES || cpus == 0) return false;
    std::uint32_t const share = team / cpus;
    std::uint32_t const fuller_cpus = team % cpus;
    std::atomic<std::uint32_t>& held = claims.held[cpu];
    for (std::uint32_t now = held.load();;) {
        if (now < share) {
            if (held.compare_exchange_weak(now, now + 1)) return true;
            continue;
        }
        if (now > share) return false;
        // One more than the share: only team % cpus CPUs may, so the extra
        // is taken before the member, and given back where another member
        // took this CPU first.
        std::uint32_t taken = claims.fuller.load();
        do {
            if (taken >= fuller_cpus) return false;
        } while (!claims.fuller.compare_exchange_weak(taken, taken + 1));
        if (held.compare_exchange_strong(now, now + 1)) return true;
        claims.fuller.fetch_sub(1);
    }
}
