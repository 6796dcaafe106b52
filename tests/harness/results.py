"""Small result documents for the tests, made as the harness makes them."""

import result
import rounds

MACHINE = {"host": "test-host", "cpu_model": "Test CPU", "vendor": "AuthenticAMD", "family": 26, "model": 2,
           "stepping": 0, "microarchitecture": "Zen 5", "clock_ghz": 4.0, "adders": {}, "logical_cpus": 4,
           "physical_cores": 2, "threads_per_core": 2,
           "vector_extensions": ["sse2", "avx2"], "caches": [], "block_sum_variants": {"parsum64": "avx2"},
           "os": "Test OS", "kernel": "6.1", "openmp_environment": {}, "date": "2026-12-20T00:00:00+00:00"}


# What each run makes in these documents: any count will do, since rates are
# its ratio to the time.
ADDITIONS = 10**9


def document(parsum64_default, parsum64_one=None, limit=(50, 52, 54), host="test-host", threads=4, **machine):
    """A result with parsum64's rounds on the default team of threads (and
    on one thread if given) against the limit's rounds at avx2 (sse2
    slower), on MACHINE with the fields given changed."""
    rounds_of = len(parsum64_default)
    limit = list(limit) if len(limit) == rounds_of else (list(limit) * rounds_of)[:rounds_of]
    runs = [rounds.summarize_run("default", threads, {"avx2": limit, "sse2": [90 + i for i in range(rounds_of)]},
                                 [5 + i for i in range(rounds_of)], {"parsum64": parsum64_default},
                                 additions=ADDITIONS)]
    if parsum64_one is not None:
        runs.append(rounds.summarize_run(1, 1, {"avx2": [200 + 2 * i for i in range(len(parsum64_one))]},
                                         [0] * len(parsum64_one), {"parsum64": parsum64_one},
                                         additions=ADDITIONS))
    programs = {"parsum64": {"compiler": "g++ 12", "flags": "Release", "openmp": "libgomp (GCC)"}}
    return result.document(dict(MACHINE, host=host, **machine), {"rounds": rounds_of}, programs, [], runs, None,
                           [])


def measured_pair(rng, rounds, slower, limit_ms=50, run_spread=0.0, round_noise=0.005):
    """A base and a result of one machine, each of rounds whole-millisecond
    rounds of parsum64 (at 0.90 to 1.05 of its limit, the same in both)
    against a limit of about limit_ms; the second's parsum64 slower times as
    long. Each round is slowed by what else the machine did then,
    |N(0, 1 %)|, its limit and its program alike, and each of the two by
    N(0, round_noise) of its own. Each run, as a whole, is as fast as the
    state of the machine that run left it, N(1, run_spread), its limit and
    program alike: limit / time does not see it, save through where it puts
    the rounds between two whole milliseconds."""
    ratio = rng.uniform(0.90, 1.05)
    docs = []
    for factor in (1.0, slower):
        state = rng.gauss(1, run_spread)
        limit, program = [], []
        for _ in range(rounds):
            busy = state * (1 + abs(rng.gauss(0, 0.01)))
            limit.append(round(limit_ms * busy * rng.gauss(1, round_noise)))
            program.append(round(limit_ms / ratio * factor * busy * rng.gauss(1, round_noise)))
        docs.append(document(program, limit=limit))
    return docs
