"""What else ran beside the rounds: the /proc readers on fixture text, and
which rounds the report calls disturbed, and by what."""

import pytest

import disturbance

STAT = """cpu  5137 0 862 183821 879 0 93 19 0 0
cpu0 456 0 69 12153 26 0 45 1 0 0
cpu1 188 0 58 12453 9 0 19 40 0 0
cpu12 100 0 0 900 0 0 0 0 7 0
intr 1234 5 6
ctxt 99
"""


@pytest.mark.parametrize("cpus, expected", [
    ({0}, (1, 456 + 69 + 12153 + 26 + 45 + 1)),
    ({0, 1}, (41, 12750 + 188 + 58 + 12453 + 9 + 19 + 40)),
    # cpu12 is not cpu1: guest time (7) is already in user, so not added again.
    ({12}, (0, 1000)),
    ({5}, (0, 0)),  # a processor the file does not list
])
def test_cpu_times_sum_the_processors_the_run_may_use(cpus, expected):
    assert disturbance.cpu_times(STAT, cpus) == expected


@pytest.mark.parametrize("cpus, expected", [
    ({0}, 456 + 69 + 45),
    # Idle, iowait and steal ran nothing; guest time is within user.
    ({0, 1}, 456 + 69 + 45 + 188 + 58 + 19),
    ({12}, 100),
    ({5}, 0),
])
def test_busy_ticks_count_what_the_processors_ran(cpus, expected):
    assert disturbance.busy_ticks(STAT, cpus) == expected


@pytest.mark.parametrize("busy_s, own_s, seconds, cpus, share", [
    (8.0, 4.0, 2.0, 4, 0.5),     # a busy loop on every CPU beside a team that got half of them
    (3.9, 4.0, 1.0, 4, 0.0),     # ticks coarser than the run's own times: never below 0
    (10.0, 0.0, 1.0, 4, 1.0),    # nor above all of it
    (1.0, 0.0, 0.0, 4, None),    # no time, no share
])
def test_others_cpu_share_is_what_the_run_did_not_use(busy_s, own_s, seconds, cpus, share):
    assert disturbance.others_cpu_share(busy_s, own_s, seconds, cpus) == share


@pytest.mark.parametrize("text, expected", [
    ("0.29 0.15 0.06 1/227 3321\n", 1),
    ("60.02 41.10 20.00 75/1210 99\n", 75),
])
def test_running_tasks(text, expected):
    assert disturbance.running_tasks(text) == expected


def test_a_file_that_is_not_loadavg_is_refused():
    with pytest.raises(ValueError):
        disturbance.running_tasks("0.29 0.15\n")


@pytest.mark.parametrize("text, expected", [
    ("some avg10=0.00 avg60=0.10 avg300=0.07 total=597054\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
     597054),
    ("full avg10=0.00 avg60=0.00 avg300=0.00 total=12\n", None),
    ("", None),
])
def test_pressure_total(text, expected):
    assert disturbance.pressure_total_us(text) == expected


@pytest.mark.parametrize("stat, state", [
    ("4711 (parsum64) R 1 2 3", "R"),
    ("4712 (a (b) c) S 1 2 3", "S"),  # a command with spaces and parentheses
])
def test_task_state_is_read_after_the_command(stat, state):
    assert disturbance.task_state(stat) == state


def test_a_round_record_turns_counts_into_shares():
    record = disturbance.round_record("2026-12-21T12:00:00.000+00:00", [0, 2, 1, 1], (10, 1000), (40, 2000),
                                      5_000_000, 5_500_000, 2.0, 3.0)
    assert record["others_runnable"] == 1.0 and record["others_runnable_most"] == 2
    assert record["steal"] == pytest.approx(0.03)
    assert record["cpu_pressure"] == pytest.approx(0.25)
    assert record["clock_ghz"] == 3.0
    # Without the pressure file, without samples, with no CPU time counted.
    bare = disturbance.round_record("t", [], (0, 0), (0, 0), None, None, 1.0, None)
    assert (bare["others_runnable"], bare["steal"], bare["cpu_pressure"]) == (None, 0.0, None)


def rounds(n, **fields):
    quiet = {"seconds": 1.0, "others_runnable": 0.1, "steal": 0.0, "cpu_pressure": 0.02, "clock_ghz": 3.0}
    return [dict(quiet, **fields) for _ in range(n)]


@pytest.mark.parametrize("records, said", [
    (rounds(9), None),
    # The kernel's threads of a moment: tasks counted, but nobody waited.
    (rounds(9, others_runnable=1.0, cpu_pressure=0.04), None),
    (rounds(5) + rounds(4, others_runnable=2.1, cpu_pressure=0.6),
     "4 of 9 rounds ran beside other runnable tasks (2.1 on average; a task waited for a CPU 60% of the time)"),
    # A kernel without pressure files: the count alone.
    (rounds(2, others_runnable=3.0, cpu_pressure=None),
     "2 of 2 rounds ran beside other runnable tasks (3.0 on average)"),
    (rounds(6) + rounds(3, steal=0.18),
     "steal 6% of the run's CPU time (3 of 9 rounds)"),
    # Other work on the run's own CPUs, which the machine's counts mix with
    # work elsewhere.
    (rounds(7, others_cpu=0.02) + rounds(2, others_cpu=0.5),
     "2 of 9 rounds shared the run's CPUs with other work (50% of their time on average)"),
    (rounds(8) + rounds(1, clock_ghz=2.5),
     "1 of 9 rounds ran at a clock more than 5% below the fastest round's 3.00 GHz"),
    (rounds(1, others_runnable=1.0, cpu_pressure=0.5, steal=0.05),
     "1 of 1 rounds ran beside other runnable tasks (1.0 on average; a task waited for a CPU 50% of the time); "
     "steal 5% of the run's CPU time (1 of 1 rounds)"),
    # A CPU quota: throttled in most of its periods in 3 rounds; 5 % of them
    # is no quota's doing worth naming.
    (rounds(6, throttled=0.05) + rounds(3, throttled=0.8),
     "3 of 9 rounds were held back by a CPU quota (their cgroup throttled in 80% of its periods on average)"),
    ([], None),
])
def test_the_summary_names_what_disturbed_which_rounds(records, said):
    assert disturbance.summary(records) == said


HYBRID = """\
25 30 0:22 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs rw,mode=755
26 25 0:23 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw
27 25 0:24 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct
28 25 0:25 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory
"""
UNIFIED = "31 30 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
# A container's view: its cgroup namespace's root is a cgroup deep in the host's.
CONTAINER = "40 30 0:27 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"


@pytest.mark.parametrize("proc_cgroup, mountinfo, files", [
    # cgroup v1's cpu controller, and v2 beside it: every level up to each root.
    ("5:cpu,cpuacct:/slurm/n2\n4:memory:/x\n0::/job\n", HYBRID,
     ["/sys/fs/cgroup/cpu,cpuacct/slurm/n2/cpu.stat", "/sys/fs/cgroup/cpu,cpuacct/slurm/cpu.stat",
      "/sys/fs/cgroup/cpu,cpuacct/cpu.stat", "/sys/fs/cgroup/unified/job/cpu.stat",
      "/sys/fs/cgroup/unified/cpu.stat"]),
    ("0::/user.slice/a.scope\n", UNIFIED,
     ["/sys/fs/cgroup/user.slice/a.scope/cpu.stat", "/sys/fs/cgroup/user.slice/cpu.stat", "/sys/fs/cgroup/cpu.stat"]),
    ("0::/docker/abc/inner\n", CONTAINER, ["/sys/fs/cgroup/inner/cpu.stat", "/sys/fs/cgroup/cpu.stat"]),
    # No cpu controller mounted: nothing to read.
    ("4:memory:/x\n", HYBRID, []),
])
def test_the_quota_is_read_from_the_cgroup_and_every_one_above_it(proc_cgroup, mountinfo, files):
    assert disturbance.cgroup_stat_files(proc_cgroup, mountinfo) == files


@pytest.mark.parametrize("before, after, share", [
    # The cgroup throttled in 30 of 40 periods, its parent in none of its own.
    ([(100, 10), (500, 0)], [(140, 40), (540, 0)], 0.75),
    # No quota: the periods do not advance, or the file has no counts.
    ([(0, 0), None], [(0, 0), None], None),
    ([(7, 7)], [(7, 7)], None),
])
def test_the_throttled_share_is_the_most_held_back_cgroups(before, after, share):
    assert disturbance.throttled_share(before, after) == share


def test_cpu_stat_of_either_version_gives_its_counts():
    assert disturbance.throttle_counts("nr_periods 864\nnr_throttled 576\nthrottled_time 86692833180\n") == (864, 576)
    assert disturbance.throttle_counts("usage_usec 5\nnr_periods 3\nnr_throttled 1\nthrottled_usec 9\n") == (3, 1)
    assert disturbance.throttle_counts("usage_usec 5\nuser_usec 3\n") is None
