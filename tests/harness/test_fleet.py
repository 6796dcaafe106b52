"""The fleet: one row a machine, grouped by kind and team; outliers found
over the whole family of figures, whole milliseconds taken at their
resolution; a machine disturbed more than those like it named as disturbed,
never as slower or faster; the gate."""

import random

import pytest

import fleet
import results
import rounds

SLOW = [100, 101, 102, 103, 104]
QUIET = {"others_runnable": 0.0, "steal": 0.0, "cpu_pressure": 0.0, "clock_ghz": 3.5, "seconds": 1.0}


def machines(limits, threads=4, rounds=5, **machine):
    return [results.document(SLOW[:rounds], limit=[limit] * rounds, host=f"node{i:02}", threads=threads, **machine)
            for i, limit in enumerate(limits)]


def with_rounds(doc, **record):
    """The default team's rounds, each recorded as QUIET with the given
    fields changed."""
    doc["runs"][0]["rounds"] = [dict(QUIET, **record) for _ in doc["runs"][0]["programs"]["parsum64"]["samples"]]
    return doc


def text(docs, labels=None):
    return "\n".join(fleet.fleet(docs, labels or [d["machine"]["host"] for d in docs])[0])


def test_a_fleet_gets_a_row_per_machine_and_its_outliers_flagged():
    shown = text(machines([52, 51, 53, 52, 90, 52]))
    assert "## parsum harness: fleet" in shown
    assert "Test CPU (Zen 5), avx2, 4 threads: 6 machines" in shown
    assert "| node04 | **90** ⚠ | **0.88** ⚠ |" in shown
    assert "| node00 | 52 | 0.51 |" in shown
    # One line for the machine, naming each flagged figure and which way it points.
    assert ("default team: node04 lies far from the machines like it (Test CPU (Zen 5), avx2, 4 threads): "
            "limit 90 ms against the group's 52 (slower); parsum64's limit / time 0.88 against the "
            "group's 0.51 (faster)") in shown
    assert shown.count("node04 lies far") == 1 and "node00 lies" not in shown


def test_a_fast_outlier_is_called_faster():
    assert ("e lies far from the machines like it (Test CPU (Zen 5), avx2, 4 threads): limit 30 ms against the "
            "group's 52 (faster)") in text(machines([52, 51, 53, 52, 30]), ["a", "b", "c", "d", "e"])


def test_machines_of_another_kind_or_team_are_judged_apart():
    # Four like machines; two of another CPU, twice as fast; one of the first
    # CPU with another variant; and two given half the CPUs by their cpuset,
    # whose limit is twice as long. No machine is an outlier.
    docs = (machines([52, 51, 53, 52]) + machines([26, 27], cpu_model="Other CPU", microarchitecture="Zen 4")
            + machines([60], block_sum_variants={"parsum64": "sse2"}) + machines([104, 105], threads=2))
    shown = text(docs, [f"m{i}" for i in range(len(docs))])
    assert "Test CPU (Zen 5), avx2, 4 threads: 4 machines" in shown
    assert "Other CPU (Zen 4), avx2, 4 threads: 2 machines" in shown
    assert "Test CPU (Zen 5), sse2, 4 threads: 1 machine\n" in shown
    assert "Test CPU (Zen 5), avx2, 2 threads: 2 machines" in shown
    assert "⚠ " not in shown.split("each other.")[1] and "lies far" not in shown


def test_a_quiet_fleet_has_no_outliers():
    shown = text(machines([52, 51, 53, 52]))
    assert "⚠ " not in shown.split("each other.")[1] and "no outliers" in shown


@pytest.mark.parametrize("record, program_rounds, said", [
    # Quiet rounds, every one above the limit: the probe missed its peak.
    ({}, [40] * 5, "node02's parsum64 ran at 1.32 of its limit: the probe missed the peak there"),
    # Quiet rounds, two of five at or below the limit: noise, and no claim.
    ({}, [52, 53, 50, 51, 53], "node02's parsum64 ran at 1.02 of its limit, within its rounds' noise of it"),
    # Disturbed rounds: the run's own words, and its fastest against fastest.
    ({"steal": 0.3}, [40] * 5, "node02's parsum64 ran at 1.32 of its limit, more than the machine can: its "
                               "rounds were disturbed (steal 30% of the run's CPU time (5 of 5 rounds))"),
    # Two quiet rounds have no spread to tell either by.
    ({}, [40] * 2, "node02's parsum64 ran at 1.32 of its limit in 2 rounds, too few to tell a missed peak from "
                   "noise (run --rounds 3 or more)"),
])
def test_a_program_above_its_limit_is_explained_by_its_own_rounds(record, program_rounds, said):
    docs = [with_rounds(d) for d in machines([52, 51, 53, 52], rounds=len(program_rounds))]
    with_rounds(docs[2], **record)["runs"][0]["programs"]["parsum64"]["samples"] = program_rounds
    shown = text(docs)
    assert f"default team: {said}" in shown
    assert ("probe missed" in shown) == ("probe missed" in said)


def loaded_fleet():
    """Five like machines; node04's limit and parsum64 take 1.6 times as long,
    every round of it beside other runnable tasks."""
    docs = [with_rounds(d) for d in machines([52, 51, 53, 52, 83])]
    with_rounds(docs[4], others_runnable=2.0, cpu_pressure=0.5)["runs"][0]["programs"]["parsum64"]["samples"] = [
        int(1.6 * v) for v in SLOW]
    return docs


def test_a_machine_disturbed_more_than_those_like_it_is_named_so_not_slower():
    lines, outliers, disturbed = fleet.fleet(loaded_fleet(), [f"node{i:02}" for i in range(5)])
    shown = "\n".join(lines)
    assert outliers == [] and disturbed == ["node04"]
    assert ("default team: node04 was disturbed more than the machines like it (other runnable tasks in 5 of its "
            "5 rounds): limit 83 ms against the group's 52 is not its speed; measure it again") in shown
    assert "lies far" not in shown and "(slower)" not in shown


def test_a_machine_disturbed_more_than_those_like_it_is_named_even_where_nothing_is_flagged():
    docs = [with_rounds(d) for d in machines([52, 51, 53, 52, 52])]
    with_rounds(docs[1], others_cpu=0.5)
    lines, outliers, disturbed = fleet.fleet(docs, [f"node{i:02}" for i in range(5)])
    assert outliers == [] and disturbed == ["node01"]
    assert ("default team: node01 was disturbed more than the machines like it (other work on its CPUs in 5 of its "
            "5 rounds): its figures may not be its speed; measure it again") in "\n".join(lines)


@pytest.mark.parametrize("limits, others", [
    # Four times as slow as those like it, and named whatever other work its
    # CPUs ran while the quota held it back...
    ([52, 51, 53, 208], None),
    ([52, 51, 53, 208], 0.7),
    # ...and in a kind of its own, where nothing can be judged by figures.
    ([208], None),
])
def test_a_machine_held_back_by_a_cpu_quota_is_slower_by_its_own_setting(limits, others):
    docs = [with_rounds(d) for d in machines(limits)]
    with_rounds(docs[-1], throttled=0.75, others_cpu=others)
    lines, outliers, disturbed = fleet.fleet(docs, [f"node{i:02}" for i in range(len(docs))])
    shown = "\n".join(lines)
    assert outliers == [f"node{len(docs) - 1:02}"] and disturbed == []
    assert (f"default team: node{len(docs) - 1:02} ran under a CPU quota that held it back in 5 of its 5 rounds (its "
            "cgroup's cpu.max or cpu.cfs_quota_us): it is slower than its CPUs") in shown


def test_machines_that_ran_different_builds_are_judged_apart_and_said_to():
    docs = machines([52, 51, 53, 52])
    for doc, commit in zip(docs, ["8ebb411", "8ebb411", "8ebb411", "713b4ed-dirty"]):
        doc["commit"] = commit
    shown = text(docs)
    assert ("these results ran programs of 2 builds (8ebb411: node00, node01, node02; 713b4ed-dirty: node03): "
            "machines of different builds are judged apart") in shown
    assert "Test CPU (Zen 5), avx2, build 8ebb411, 4 threads: 3 machines" in shown
    assert "Test CPU (Zen 5), avx2, build 713b4ed-dirty, 4 threads: 1 machine" in shown
    # One build: no word of it.
    assert "build" not in text(machines([52, 51, 53, 52]))


def test_one_slow_round_of_two_is_not_yet_a_disturbed_machine():
    docs = [with_rounds(d) for d in machines([52, 51, 53, 52], rounds=2)]
    docs[1]["runs"][0]["rounds"][1]["clock_ghz"] = 3.0  # 14 % below its other round's 3.5 GHz
    _, outliers, disturbed = fleet.fleet(docs, [f"node{i:02}" for i in range(4)])
    assert outliers == [] and disturbed == []
    docs[1]["runs"][0]["rounds"][0]["others_cpu"] = 0.4
    docs[1]["runs"][0]["rounds"][1]["others_cpu"] = 0.4
    assert fleet.fleet(docs, [f"node{i:02}" for i in range(4)])[2] == ["node01"]


def test_steal_on_every_machine_leaves_a_slow_one_found():
    # A shared cloud host: every round of every machine shows steal. That is
    # no cause to set one apart, and a machine 60 % off is still slower.
    docs = [with_rounds(d, steal=0.4) for d in machines([52, 51, 53, 52, 83])]
    lines, outliers, disturbed = fleet.fleet(docs, [f"node{i:02}" for i in range(5)])
    assert outliers == ["node04"] and disturbed == []
    assert "limit 83 ms against the group's 52 (slower)" in "\n".join(lines)


def test_a_figure_above_the_limit_is_never_faster():
    # The healthy machine of a shared host, at 1.25 of its limit beside 37 %
    # steal, where the others were not: a disturbed measurement.
    docs = [with_rounds(d) for d in machines([52, 51, 53, 52, 52])]
    docs[3]["runs"][0]["programs"]["parsum64"]["samples"] = [42, 41, 42, 43, 41]
    with_rounds(docs[3], steal=0.37)
    lines, outliers, disturbed = fleet.fleet(docs, [f"node{i:02}" for i in range(5)])
    shown = "\n".join(lines)
    assert outliers == [] and disturbed == ["node03"] and "(faster)" not in shown
    assert "node03 was disturbed more than the machines like it (steal in 5 of its 5 rounds)" in shown
    # Quiet rounds that beat the limit all the same: above the limit, so
    # still not faster, and still to measure again.
    with_rounds(docs[3])
    lines, outliers, disturbed = fleet.fleet(docs, [f"node{i:02}" for i in range(5)])
    assert outliers == [] and disturbed == ["node03"]
    assert "node03 was above its limit, which no program can beat" in "\n".join(lines)


@pytest.mark.parametrize("fail_on, failed", [
    ("outliers", []),
    ("disturbed", ["FAIL: 1 machine disturbed, to measure again: node04 (--fail-on disturbed)"]),
    ("either", ["FAIL: 1 machine disturbed, to measure again: node04 (--fail-on either)"]),
])
def test_the_gate_counts_disturbed_machines_apart_from_outliers(fail_on, failed):
    _, outliers, disturbed = fleet.fleet(loaded_fleet(), [f"node{i:02}" for i in range(5)])
    assert fleet.gate_lines(outliers, disturbed, fail_on) == failed
    assert fleet.gate_lines(["node04", "node07"], [], fail_on) == (
        [] if fail_on == "disturbed" else [f"FAIL: 2 machines far from the machines like them: node04, node07 "
                                           f"(--fail-on {fail_on})"])


def test_a_run_that_saw_fewer_cpus_than_slurm_gave_its_node_is_named():
    docs = machines([52, 51, 53])
    docs[1]["machine"]["slurm"] = {"node": "n2", "job": "7", "node_cpus": 4, "usable_cpus": 1}
    docs[2]["machine"]["slurm"] = {"node": "n3", "job": "7", "node_cpus": 4, "usable_cpus": 4}
    shown = text(docs, ["n1", "n2", "n3"])
    assert "n2: this run may use 1 of the 4 CPUs Slurm gave the node: run it in a step of the whole node" in shown
    assert "n3: this run may use" not in shown


# A fleet as this machine's 15-thread scale measures it: a limit of about
# 50 ms on the default team and 350 ms on one thread, nine rounds a machine
# in whole milliseconds, and five programs at their usual share of the limit.
PROGRAMS = {"parsum64": 1.0, "parsum64 (Clang, libomp)": 0.98, "parsum32": 0.9, "reference -O2": 0.12,
            "reference -O3 -march=native": 0.44}


def simulated(rng, machines_n, shared=True, slow_programs=1.0, slow_machine=1.0, slow_parsum64=1.0):
    """Results of machines_n machines, made as a run makes them. shared: a
    machine's speed (3 % normal) moves its limit and its programs alike, each
    program with 1 % of its own; otherwise each program's limit / time moves
    3 % on its own. Every round adds 1 % of its own. The last machine's
    programs take slow_programs times as long (a machine mis-configured, its
    hardware healthy), its parsum64 alone slow_parsum64, and all of it, its
    limit too, slow_machine."""
    docs = []
    for m in range(machines_n):
        last = m == machines_n - 1
        runs = []
        for team, threads, limit in (("default", 15, 50), (1, 1, 350)):
            speed = rng.gauss(1, 0.03) * (slow_machine if last else 1.0)
            limit_rounds = [round(limit * speed * rng.gauss(1, 0.01)) for _ in range(9)]
            times = {}
            for name, share in PROGRAMS.items():
                own = rng.gauss(1, 0.01 if shared else 0.03)
                late = (slow_programs * (slow_parsum64 if name == "parsum64" else 1.0)) if last else 1.0
                times[name] = [round(limit * speed / share / own * late * rng.gauss(1, 0.01)) for _ in range(9)]
            runs.append(rounds.summarize_run(team, threads, {"avx2": limit_rounds}, [1] * 9, times,
                                             additions=results.ADDITIONS))
        docs.append({"machine": {"cpu_model": "Sim CPU", "block_sum_variants": {"parsum64": "avx2"}},
                     "runs": runs})
    return docs


def flagged_machines(docs):
    """The machines the command's fleet names as lying far from the others."""
    return set(fleet.fleet(docs, [f"m{i}" for i in range(len(docs))])[1])


@pytest.mark.parametrize("machines_n, slowed, fleets, found_at_least", [
    # A node whose programs run slower, its limit unchanged.
    (3, {"slow_programs": 1.2}, 30, 28),
    (4, {"slow_programs": 1.1}, 30, 28),
    (8, {"slow_programs": 1.1}, 30, 30),
    # One program of one node among many.
    (300, {"slow_parsum64": 1.2}, 4, 4),
    # A whole node slower, its limit too: only its limit ms can show it,
    # beside the 3 % its machines' speeds spread.
    (8, {"slow_machine": 1.2}, 30, 15),
])
def test_a_slow_node_is_found(machines_n, slowed, fleets, found_at_least):
    rng = random.Random(machines_n)
    last = f"m{machines_n - 1}"
    found = [flagged_machines(simulated(rng, machines_n, **slowed)) for _ in range(fleets)]
    assert sum(last in f for f in found) >= found_at_least
    assert sum(bool(f - {last}) for f in found) <= 1


@pytest.mark.parametrize("machines_n, fleets", [(3, 150), (4, 150), (8, 100), (300, 4), (1000, 2)])
@pytest.mark.parametrize("shared", [True, False])
def test_healthy_fleets_name_almost_no_machine(machines_n, fleets, shared):
    # Each column's noise shared with its machine's speed, or on its own (a
    # pessimistic model): Holm's correction keeps a fleet that names a
    # healthy machine to about 1 in 100, whatever its size.
    rng = random.Random(machines_n * 2 + shared)
    named = sum(bool(flagged_machines(simulated(rng, machines_n, shared=shared))) for _ in range(fleets))
    assert named <= max(1, 0.02 * fleets)


def test_holm_counts_every_figure_of_the_family_not_of_one_team():
    # Eight machines on the default team, seven of them on one thread too:
    # two pools of one family. The eighth's parsum64 is slowed just enough
    # to be flagged among the default team's figures alone, and so not
    # among the family's, whose count Holm's correction divides by.
    spread = [1.000, 1.004, 0.996, 1.002, 0.998, 1.001, 0.999]
    pattern = [100.0, 100.5, 101.0, 101.5, 102.0, 102.5, 103.0, 103.5, 104.0]

    def docs(slowed, one_thread):
        found = []
        for i, f in enumerate(spread + [slowed]):
            mine = [v * f for v in pattern]
            found.append(results.document(mine, [2 * v * spread[i % 7] for v in pattern] if one_thread and i < 7
                                          else None, limit=[52] * 9, host=f"m{i}"))
        return found

    def flagged(slowed, one_thread):
        return any(m == 7 for _, m in fleet.judge(docs(slowed, one_thread)))

    low, high = 1.0, 1.5
    assert flagged(high, False) and not flagged(low, False)
    for _ in range(30):
        middle = (low + high) / 2
        low, high = (low, middle) if flagged(middle, False) else (middle, high)
    assert flagged(high, False) and not flagged(high, True)


def nodes(default_limits, one_thread_limits, rounds_n=9, seed=0):
    """Results of nodes of 4 CPUs with the given median limits, ms, on
    their default team and on one thread; each program at its usual share of
    its node's limit; every round within 1 % of its node's, whole
    milliseconds."""
    rng = random.Random(seed)
    docs = []
    for n, (default_limit, one_limit) in enumerate(zip(default_limits, one_thread_limits)):
        runs = []
        for team, threads, limit in (("default", 4, default_limit), (1, 1, one_limit)):
            limit_rounds = [round(limit * rng.gauss(1, 0.01)) for _ in range(rounds_n)]
            times = {name: [round(limit / share * rng.gauss(1, 0.01)) for _ in range(rounds_n)]
                     for name, share in PROGRAMS.items()}
            runs.append(rounds.summarize_run(team, threads, {"avx2": limit_rounds}, [1] * rounds_n, times,
                                             additions=results.ADDITIONS))
        docs.append({"machine": dict(results.MACHINE, host=f"n{n + 1}"), "runs": runs})
    return docs


@pytest.mark.parametrize("default_limits, one_thread_limits", [
    # A node under a CPU quota of a third: twice the others' limit on its
    # default team, among 3 and among 4.
    ([84, 86, 181], [140, 141, 140]),
    ([84, 86, 83, 181], [140, 141, 140, 139]),
    # A node whose CPUs ran a busy loop each: 34 % slower on one thread,
    # where three agree within 1 %, whatever the default teams' 10 % spread.
    ([80, 88, 84, 86], [140, 139, 141, 187.6]),
])
def test_a_plainly_slow_node_among_a_few_is_found(default_limits, one_thread_limits):
    for seed in range(10):
        docs = nodes(default_limits, one_thread_limits, seed=seed)
        last = f"n{len(docs)}"
        assert flagged_machines_named(docs) == {last}, seed


def flagged_machines_named(docs):
    return set(fleet.fleet(docs, [d["machine"]["host"] for d in docs])[1])


def busy_beside(doc, shares):
    """The default team's rounds with the others' CPU share of each round."""
    doc["runs"][0]["rounds"] = [dict(QUIET, others_cpu=s) for s in shares]
    return doc


def test_a_node_whose_cpus_were_busy_in_every_round_is_named_by_how_busy():
    # A shared host: every node's rounds pass the threshold of others' work
    # on its CPUs, so no count of rounds tells them apart; n4's CPUs ran
    # others' work twice and three times as much.
    docs = machines([52, 51, 53, 52])
    for doc, shares in zip(docs, ([0.05, 0.29, 0.12, 0.18, 0.2], [0.11, 0.21, 0.15, 0.25, 0.1],
                                  [0.2, 0.14, 0.22, 0.19, 0.24], [0.54, 0.77, 0.6, 0.65, 0.58])):
        busy_beside(doc, shares)
    lines, outliers, disturbed = fleet.fleet(docs, [f"n{i + 1}" for i in range(4)])
    assert outliers == [] and disturbed == ["n4"]
    assert ("default team: n4 was disturbed more than the machines like it (other work on its CPUs in 5 of its 5 "
            "rounds (60% of their time, where the middle machine's saw 19%))") in "\n".join(lines)
    # A little more than the others is no cause.
    busy_beside(docs[3], [0.25, 0.3, 0.2, 0.28, 0.26])
    assert fleet.fleet(docs, [f"n{i + 1}" for i in range(4)])[2] == []


def test_the_rows_carry_the_verdict_that_named_a_node():
    # n4 held back by a CPU quota, n3 disturbed: neither's rows say "within
    # the group", and the held-back node's limit is marked in the table.
    docs = [with_rounds(d) for d in machines([52, 51, 53, 90])]
    with_rounds(docs[3], throttled=0.75)
    with_rounds(docs[2], others_cpu=0.5)
    found = fleet.judged_fleet(docs, [f"n{i + 1}" for i in range(4)])
    verdicts = {(r["machine"], r["figure"]): r["verdict"] for r in found["rows"] if r["team"] == "default"}
    assert verdicts[("n4", "limit ms")] == verdicts[("n4", "limit / time")] == "held back by a CPU quota"
    assert verdicts[("n3", "limit ms")] == verdicts[("n3", "limit / time")] == "not its speed"
    assert verdicts[("n1", "limit ms")] == "within the group"
    assert "| n4 | **90** ⚠ |" in "\n".join(found["lines"])
    assert found["outliers"] == ["n4"] and found["disturbed"] == ["n3"]


def test_each_machine_a_small_kind_leaves_unjudged_is_named_with_why():
    # Three of 4 CPUs, one of 2 and one of 1; and one of the three of another build.
    docs = machines([52, 51, 53]) + machines([104], threads=2) + machines([208], threads=1)
    labels = ["n1", "n2", "n3", "n4", "n5"]
    assert fleet.judged_fleet(docs, labels)["unjudged"] == {"n4": "the only node of 2 CPUs",
                                                            "n5": "the only node of 1 CPU"}
    docs = machines([52, 51, 53, 52])
    docs[1]["commit"] = "ad1f7d8"
    for d in docs[:1] + docs[2:]:
        d["commit"] = "50dc710"
    assert fleet.judged_fleet(docs, ["n1", "n2", "n3", "n4"])["unjudged"] == {
        "n2": "build ad1f7d8, the others' 50dc710"}
    # Two of another CPU.
    docs = machines([52, 51, 53]) + machines([26, 27], cpu_model="Other CPU", microarchitecture="Zen 4")
    assert fleet.judged_fleet(docs, labels)["unjudged"] == {
        "n4": "one of only 2 nodes of Other CPU (Zen 4), avx2", "n5": "one of only 2 nodes of Other CPU (Zen 4), avx2"}


@pytest.mark.parametrize("members, rounds_n", [(2, 5), (4, 1)])
def test_no_machine_is_disturbed_more_than_too_few_like_it_or_by_one_round(members, rounds_n):
    docs = [with_rounds(d) for d in machines([52] * members, rounds=rounds_n)]
    with_rounds(docs[-1], others_cpu=0.6)
    assert fleet.judged_fleet(docs, [f"n{i}" for i in range(members)])["disturbed"] == []
