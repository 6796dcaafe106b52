"""What else ran beside a round: other runnable tasks, the time the
hypervisor stole, the CPU pressure and the clock, recorded round by round so
that a noisy result says what disturbed it. Pure functions over the text of
/proc files, and a watcher that samples them while a round runs."""

import dataclasses
import datetime
import os
import resource
import statistics
import threading
import time
import typing

# How often the watcher looks while a round runs.
INTERVAL_S = 0.05
# A round ran beside other work when, on average, at least this many other
# tasks were runnable while it ran, and (where the kernel keeps CPU
# pressure) some task waited for a CPU for at least this share of the round:
# a count alone also catches the kernel's own threads of a moment, and the
# tasks a busy scheduler counts twice as it moves them...
CROWDED = 0.5
WAITED = 0.10
# ...or the hypervisor stole at least this share of the CPU time of the
# processors the run may use...
STOLEN = 0.02
# ...or other processes took at least this share of the CPU time of the
# processors the run may use (what the run's own processes did not use of
# it), which, unlike the machine's counts, another job's work on other
# processors never reaches...
OTHERS_CPU = 0.10
# ...or the clock ran this much below the fastest round's.
SLOWER_CLOCK = 0.05
# A round was held back by a CPU quota (cgroup v2's cpu.max, v1's
# cpu.cfs_quota_us) where its cgroup, or one above it, was throttled in at
# least this share of the quota's periods while it ran. Unlike the causes
# above it is the machine's own setting, not a moment's: a machine held
# back so is slower, not disturbed.
THROTTLED = 0.10
QUOTA = "a CPU quota"


def running_tasks(loadavg):
    """The tasks runnable now, from /proc/loadavg ("0.29 0.15 0.06 1/227
    3321": 1 runnable of 227)."""
    fields = loadavg.split()
    if len(fields) < 4 or "/" not in fields[3]:
        raise ValueError(f"not /proc/loadavg: {loadavg!r}")
    return int(fields[3].split("/")[0])


def cpu_ticks(stat, cpus):
    """The tick fields of each /proc/stat line of the processors cpus
    (numbers): user nice system idle iowait irq softirq steal guest
    guest_nice."""
    for line in stat.splitlines():
        name, _, rest = line.partition(" ")
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
            yield [int(v) for v in rest.split()]


def cpu_times(stat, cpus):
    """(stolen, all) ticks of /proc/stat summed over the processors cpus;
    guest time is already counted in user."""
    stolen = every = 0
    for ticks in cpu_ticks(stat, cpus):
        every += sum(ticks[:8])
        stolen += ticks[7] if len(ticks) > 7 else 0
    return stolen, every


def busy_ticks(stat, cpus):
    """The ticks of /proc/stat in which the processors cpus ran anything:
    user, nice, system, irq and softirq (guest time is within user; idle,
    iowait and steal ran nothing of this machine's)."""
    return sum(ticks[i] for ticks in cpu_ticks(stat, cpus) for i in (0, 1, 2, 5, 6) if i < len(ticks))


def others_cpu_share(busy_s, own_s, seconds, cpus):
    """The share of the CPU time of cpus processors over seconds that went
    to other processes: what they ran less what the run's own processes
    used, never below 0 (ticks are coarser than a process's own times)."""
    if seconds <= 0 or cpus <= 0:
        return None
    return min(1.0, max(0.0, (busy_s - own_s) / (seconds * cpus)))


def pressure_total_us(pressure):
    """The microseconds in which some task waited for a CPU, from
    /proc/pressure/cpu's "some" line; None where the kernel does not say."""
    for line in pressure.splitlines():
        if line.startswith("some "):
            for field in line.split()[1:]:
                key, _, value = field.partition("=")
                if key == "total":
                    return int(value)
    return None


def task_state(stat):
    """The state letter of /proc/PID/task/TID/stat, after the command's
    parenthesis (a command may hold spaces and parentheses of its own)."""
    return stat[stat.rindex(")") + 2]


def others_runnable(running, own_runnable):
    """The runnable tasks that are not the run's own, never below 0: the two
    counts are read a moment apart."""
    return max(0, running - own_runnable)


def cpu_cgroups(proc_cgroup, mountinfo):
    """[(version, the process's own cgroup folder, where its hierarchy is
    mounted)] of cgroup v1's cpu controller and of cgroup v2, in the order
    /proc/PID/cgroup lists them, from the texts of /proc/PID/cgroup and
    /proc/PID/mountinfo."""
    mounts = []  # (version, controllers or None, the mount's root, where it is mounted)
    for line in mountinfo.splitlines():
        fields = line.split()
        if " - " not in line or len(fields) < 5:
            continue
        kind, _, options = line.split(" - ", 1)[1].split()[:3]
        if kind == "cgroup2":
            mounts.append((2, None, fields[3], fields[4]))
        elif kind == "cgroup":
            mounts.append((1, set(options.split(",")), fields[3], fields[4]))
    found = []
    for line in proc_cgroup.splitlines():
        hierarchy, _, rest = line.partition(":")
        controllers, _, path = rest.partition(":")
        version = 2 if hierarchy == "0" and not controllers else 1
        if version == 1 and "cpu" not in controllers.split(","):
            continue
        for v, options, root, point in mounts:
            if v != version or (v == 1 and "cpu" not in options) or not (path + "/").startswith(root.rstrip("/") + "/"):
                continue
            found.append((version, os.path.join(point, *[p for p in path[len(root.rstrip("/")):].split("/") if p]),
                          point))
            break
    return found


def cgroup_stat_files(proc_cgroup, mountinfo):
    """The cpu.stat files of a process's cgroup and of every cgroup above
    it, where a CPU quota may hold it back: under cgroup v2's mount and
    under v1's cpu controller's (cpu_cgroups)."""
    found = []
    for _, folder, point in cpu_cgroups(proc_cgroup, mountinfo):
        while True:
            found.append(os.path.join(folder, "cpu.stat"))
            if folder == point:
                break
            folder = os.path.dirname(folder)
    return found


def throttle_counts(stat):
    """(periods, throttled periods) of a cpu.stat text; None without a
    quota's counts."""
    fields = dict(line.split()[:2] for line in stat.splitlines() if len(line.split()) >= 2)
    try:
        return int(fields["nr_periods"]), int(fields["nr_throttled"])
    except (KeyError, ValueError):
        return None


def throttled_share(before, after):
    """The largest share of a quota's periods in which any of the cgroups
    was throttled between two readings of their counts (each a list, an
    entry a cgroup, None where unread); None where no cgroup ran under a
    quota."""
    shares = [(a[1] - b[1]) / (a[0] - b[0]) for b, a in zip(before, after)
              if a is not None and b is not None and a[0] > b[0]]
    return max(shares) if shares else None


def round_record(started, samples, cpu_before, cpu_after, pressure_before, pressure_after, seconds, clock_ghz,
                 others_cpu=None, throttled=None):
    """One round's record: when it started, the other runnable tasks (mean
    and most of the samples), the share of CPU time stolen, the share of
    time some task waited for a CPU (None where the kernel has no pressure
    file), the clock the round ran at (None where not measured) and the
    share of the run's processors' time that other processes took, and the
    share of a CPU quota's periods its cgroup was throttled in (each None
    where not measured)."""
    stolen = cpu_after[0] - cpu_before[0]
    every = cpu_after[1] - cpu_before[1]
    pressure = None
    if pressure_before is not None and pressure_after is not None and seconds > 0:
        pressure = min(1.0, (pressure_after - pressure_before) / 1e6 / seconds)
    return {
        "started": started,
        "seconds": seconds,
        "others_runnable": sum(samples) / len(samples) if samples else None,
        "others_runnable_most": max(samples) if samples else None,
        "steal": stolen / every if every > 0 else 0.0,
        "cpu_pressure": pressure,
        "clock_ghz": clock_ghz,
        "others_cpu": others_cpu,
        "throttled": throttled,
    }


def crowding(record):
    """The other runnable tasks a round saw, where some task also waited
    for a CPU (or the kernel keeps no pressure to say): none otherwise."""
    pressure = record.get("cpu_pressure")
    return record.get("others_runnable") if pressure is None or pressure >= WAITED else 0.0


def clock_deficit(record, fastest_clock):
    """How far a round's clock ran below the run's fastest, as a share."""
    clock = record.get("clock_ghz")
    return 1 - clock / fastest_clock if clock and fastest_clock else None


def is_figure(value):
    """A share, a count or a clock a round record may hold: a number of 0 or
    more (below 1e9), not a truth value."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and 0 <= value < 1e9


@dataclasses.dataclass(frozen=True)
class Cause:
    """One cause a round is judged by, whole: the round record's fields it
    reads, how much of it a round saw (size_of(record, the run's fastest
    clock), None where not measured), from how much on it disturbs the round
    (above the threshold where strictly, else at it), how a size of it reads
    (the number, then what it counts), whether it holds a machine back (its
    own setting, which makes it slower) rather than disturbing its rounds,
    and the words of a run's summary (told(the rounds it disturbed, every
    round, the fastest clock)). A field in always is measured in every round
    (0 where missing); the others are null where the system does not show
    them, and missing from the records of a harness older than the cause."""
    name: str
    fields: tuple
    size_of: typing.Callable
    threshold: float
    number: str
    counted: str
    told: typing.Callable
    strictly: bool = False
    holds_back: bool = False
    always: tuple = ()

    def disturbs(self, record, fastest_clock):
        size = self.size_of(record, fastest_clock)
        return size is not None and (size > self.threshold if self.strictly else size >= self.threshold)

    def size_text(self, size):
        return f"{self.number.format(size)}{self.counted}"

    def problem(self, record):
        """The first of its fields a round record holds wrong, as "field:
        what", or None."""
        for field in self.fields:
            value = record.get(field, 0.0 if field in self.always else None)
            if not (is_figure(value) or (value is None and field not in self.always)):
                return f"{field}: {value!r} is not a figure of 0 or more"
        return None


def crowded_told(crowded, records, fastest):
    mean = sum(r["others_runnable"] for r in crowded) / len(crowded)
    waited = [r["cpu_pressure"] for r in crowded if r.get("cpu_pressure") is not None]
    return (f"{len(crowded)} of {len(records)} rounds ran beside other runnable tasks ({mean:.1f} on average"
            + (f"; a task waited for a CPU {sum(waited) / len(waited):.0%} of the time" if waited else "") + ")")


def shared_told(shared, records, fastest):
    return (f"{len(shared)} of {len(records)} rounds shared the run's CPUs with other work "
            f"({sum(r['others_cpu'] for r in shared) / len(shared):.0%} of their time on average)")


def steal_told(stolen, records, fastest):
    seconds = sum(r["seconds"] for r in records)
    share = sum(r["steal"] * r["seconds"] for r in records) / seconds if seconds > 0 else 0.0
    return f"steal {share:.0%} of the run's CPU time ({len(stolen)} of {len(records)} rounds)"


def clock_told(slow, records, fastest):
    return (f"{len(slow)} of {len(records)} rounds ran at a clock more than {SLOWER_CLOCK:.0%} below "
            f"the fastest round's {fastest:.2f} GHz")


def quota_told(held, records, fastest):
    return (f"{len(held)} of {len(records)} rounds were held back by a CPU quota (their cgroup throttled in "
            f"{sum(r['throttled'] for r in held) / len(held):.0%} of its periods on average)")


# Every cause a round is judged by, in the order a summary tells them.
# Adding a cause is adding its record here (and its reading to Watcher).
CAUSES = (
    Cause("other runnable tasks", ("others_runnable", "cpu_pressure"), lambda r, fastest: crowding(r), CROWDED,
          "{:.1f}", " of them", crowded_told),
    Cause("other work on its CPUs", ("others_cpu",), lambda r, fastest: r.get("others_cpu"), OTHERS_CPU,
          "{:.0%}", " of their time", shared_told),
    Cause("steal", ("steal",), lambda r, fastest: r.get("steal"), STOLEN, "{:.0%}", " of the CPU time", steal_told,
          always=("steal",)),
    Cause("a slower clock", ("clock_ghz",), clock_deficit, SLOWER_CLOCK, "{:.0%}", " below its fastest", clock_told,
          strictly=True),
    Cause(QUOTA, ("throttled",), lambda r, fastest: r.get("throttled"), THROTTLED, "{:.0%}", " of its periods",
          quota_told, holds_back=True),
)


def record_problem(record):
    """The first field of a round record that is not what its readers take,
    as "field: what", or None: the round's seconds, and every cause's."""
    seconds = record.get("seconds", 0.0)
    if not is_figure(seconds):
        return f"seconds: {seconds!r} is not a figure of 0 or more"
    return next((problem for cause in CAUSES if (problem := cause.problem(record))), None)


def causes(record, fastest_clock):
    """What disturbed one round, in words; empty for a quiet round."""
    return [cause.name for cause in CAUSES if cause.disturbs(record, fastest_clock)]


def fastest_clock_of(records):
    clocks = [r["clock_ghz"] for r in records if r.get("clock_ghz")]
    return max(clocks) if clocks else None


def cause_shares(records):
    """{cause: the share of the rounds it disturbed}, by the rule of
    causes(), the clock against the run's own fastest round."""
    fastest = fastest_clock_of(records)
    found = [causes(r, fastest) for r in records]
    return {c: sum(c in f for f in found) / len(records) for f in found for c in f} if records else {}


def cause_sizes(records):
    """{cause: how much of it the machine's rounds typically saw}, of the
    causes measured in any round: the lower median, so that one round of
    two is no typical size."""
    fastest = fastest_clock_of(records)
    found = {}
    for cause in CAUSES:
        sizes = [v for r in records if (v := cause.size_of(r, fastest)) is not None]
        if sizes:
            found[cause.name] = statistics.median_low(sizes)
    return found


# A machine was disturbed more than those like it where a cause disturbed
# more than this share of its rounds, and no more than it of the middle
# machine's: on a host where every machine shows steal, steal is then no
# cause, and the others can still be told apart; one slow round of two is
# not yet a disturbed machine.
MOSTLY = 0.5
# Or where its rounds typically saw so much more of a cause than the middle
# machine's did: at least this many times as much, and more by the cause's
# own threshold. On a shared host every machine may pass a threshold in
# every round, and one whose CPUs ran others' work half the time beside
# others' tenth is still the disturbed one.
LARGER = 1.5


def more_disturbed(shares, group_shares, sizes=None, group_sizes=None):
    """{cause: None, or the words of its size against the middle machine's}
    of the causes that disturbed one machine's rounds more than those of the
    machines like it usually are: more than MOSTLY of its rounds, against
    MOSTLY or less for the group's median machine (no words); or a typical
    size (cause_sizes) LARGER times the median machine's and more by its
    threshold (the words of both). group_shares and group_sizes hold every
    machine's, its own among them."""
    found = {}
    for record in CAUSES:
        cause = record.name
        if record.holds_back or not (cause in shares or cause in (sizes or {})):
            continue  # the machine's own setting: held_back()
        share = shares.get(cause, 0.0)
        usual = statistics.median(s.get(cause, 0.0) for s in group_shares) if group_shares else 0.0
        size = (sizes or {}).get(cause)
        usual_size = statistics.median(g.get(cause, 0.0) for g in group_sizes) if group_sizes else 0.0
        if share > MOSTLY and usual <= MOSTLY:
            found[cause] = None
        elif size is not None and share > 0 and size >= LARGER * usual_size and size - usual_size >= record.threshold:
            found[cause] = (f"{record.size_text(size)}, where the middle machine's saw "
                            f"{record.number.format(usual_size)}")
    return found


def holding_back(shares):
    """The cause that held back more than MOSTLY of a machine's rounds
    (shares: its cause_shares), one that is the machine's own setting, or
    None: then it is slower by that setting, however the machines like it
    ran."""
    return next((c.name for c in CAUSES if c.holds_back and shares.get(c.name, 0.0) > MOSTLY), None)


def held_back(shares):
    """Whether a cause of the machine's own setting held it back
    (holding_back)."""
    return holding_back(shares) is not None


def summary(records):
    """The disturbances of a run's rounds in one sentence, or None when
    every round ran quiet: each cause's words (its record's told), of the
    rounds it disturbed, in the order of CAUSES."""
    if not records:
        return None
    fastest = fastest_clock_of(records)
    found = [causes(r, fastest) for r in records]
    parts = [cause.told(hit, records, fastest) for cause in CAUSES
             if (hit := [r for r, c in zip(records, found) if cause.name in c])]
    return "; ".join(parts) if parts else None


def read(path):
    with open(path) as f:
        return f.read()


def runnable_threads(pid):
    """How many threads of a process are runnable now; 0 once it is gone."""
    count = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tids:
        try:
            count += task_state(read(f"/proc/{pid}/task/{tid}/stat")) == "R"
        except (OSError, ValueError, IndexError):
            pass
    return count


class Watcher:
    """Samples the machine while a round runs, from a thread of its own: the
    runnable tasks that are neither the harness's nor those of the program
    it is running (child tells the watcher which that is). The kernel counts
    runnable tasks and CPU pressure for the whole machine only: a run held to
    some of its CPUs records neither (None), since tasks on the others never
    reach it; the steal and the others' share of its CPUs are its own CPUs'."""

    def __init__(self, cpus=None):
        self.cpus = set(os.sched_getaffinity(0)) if cpus is None else cpus
        self.whole_machine = os.cpu_count() is None or len(self.cpus) >= os.cpu_count()
        self.child_pid = None
        self.samples = []
        self.stop = threading.Event()
        self.thread = None
        try:
            self.quota_files = cgroup_stat_files(read("/proc/self/cgroup"), read("/proc/self/mountinfo"))
        except OSError:
            self.quota_files = []

    def child(self, pid):
        self.child_pid = pid

    def own_runnable(self):
        child = self.child_pid
        return runnable_threads(os.getpid()) + (runnable_threads(child) if child is not None else 0)

    def sample(self):
        """One sample. The run's own threads are counted before and after
        the machine's count, and the more of the two taken: a team that
        starts or stops between the reads is then never taken for others."""
        if not self.whole_machine:
            return
        before = self.own_runnable()
        try:
            running = running_tasks(read("/proc/loadavg"))
        except (OSError, ValueError):
            return
        self.samples.append(others_runnable(running, max(before, self.own_runnable())))

    def loop(self):
        while not self.stop.wait(INTERVAL_S):
            self.sample()

    def cpu(self):
        try:
            return cpu_times(read("/proc/stat"), self.cpus)
        except (OSError, ValueError):
            return 0, 0

    def busy_s(self):
        try:
            return busy_ticks(read("/proc/stat"), self.cpus) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError):
            return None

    @staticmethod
    def own_s():
        """The CPU time of the harness and of every program it has run and
        waited for."""
        return sum(t for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
                   for t in (resource.getrusage(who).ru_utime, resource.getrusage(who).ru_stime))

    def pressure(self):
        if not self.whole_machine:
            return None
        try:
            return pressure_total_us(read("/proc/pressure/cpu"))
        except (OSError, ValueError):
            return None

    def throttles(self):
        found = []
        for path in self.quota_files:
            try:
                found.append(throttle_counts(read(path)))
            except OSError:
                found.append(None)
        return found

    def start(self):
        self.started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        self.began = time.monotonic()
        self.cpu_before, self.pressure_before = self.cpu(), self.pressure()
        self.busy_before, self.own_before = self.busy_s(), self.own_s()
        self.throttles_before = self.throttles()
        self.samples = []
        self.stop.clear()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def finish(self, clock_ghz=None):
        """The round's record (round_record)."""
        self.stop.set()
        self.thread.join()
        self.sample()
        seconds = time.monotonic() - self.began
        busy = self.busy_s()
        others = (others_cpu_share(busy - self.busy_before, self.own_s() - self.own_before, seconds, len(self.cpus))
                  if busy is not None and self.busy_before is not None else None)
        return round_record(self.started, self.samples, self.cpu_before, self.cpu(), self.pressure_before,
                            self.pressure(), seconds, clock_ghz, others,
                            throttled_share(self.throttles_before, self.throttles()))
