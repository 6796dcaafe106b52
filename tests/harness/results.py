"""Small result documents for the tests, made as the harness makes them."""

import report
import rounds

MACHINE = {"cpu_model": "Test CPU", "vendor": "AuthenticAMD", "family": 26, "model": 2, "stepping": 0,
           "microarchitecture": "Zen 5", "clock_ghz": 4.0, "adders": {}, "logical_cpus": 4, "physical_cores": 2, "threads_per_core": 2,
           "vector_extensions": ["sse2", "avx2"], "caches": [], "block_sum_variant": "avx2",
           "os": "Test OS", "kernel": "6.1", "openmp_environment": {}, "date": "2026-12-20T00:00:00+00:00"}


def document(parsum64_default, parsum64_one=None):
    runs = [rounds.summarize_run("default", 4, {"avx2": [50, 52, 54], "sse2": [90, 91, 92]}, [5, 6, 7],
                                 {"parsum64": parsum64_default})]
    if parsum64_one is not None:
        runs.append(rounds.summarize_run(1, 1, {"avx2": [200, 202, 204]}, [0, 0, 0],
                                         {"parsum64": parsum64_one}))
    programs = {"parsum64": {"compiler": "g++ 12", "flags": "Release", "openmp": "libgomp (GCC)"}}
    return report.document(MACHINE, {"rounds": 3}, programs, [], runs, None, [])
