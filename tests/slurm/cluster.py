"""A Slurm cluster of four nodes on this machine, for the tests alone: munged
on a socket of its own, slurmctld, and a slurmd for each node on loopback
ports, each under the CPUs of its node, everything (key, state, spool, logs,
pid files) in one temporary folder. Every daemon runs in the foreground as
a child of the tests, dies with them, and is stopped by its pid file."""

import contextlib
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import time

import disturbance

NODES = ("n1", "n2", "n3", "n4")
# What a machine needs to host the cluster, and the Debian package of each.
COMMANDS = {"munged": "munge", "slurmctld": "slurmctld", "slurmd": "slurmd", "srun": "slurm-client",
            "sbatch": "slurm-client", "squeue": "slurm-client", "sinfo": "slurm-client", "scancel": "slurm-client",
            "scontrol": "slurm-client", "taskset": "util-linux"}


def layout(cores, nodes=len(NODES)):
    """The CPUs of each node, from the cores the tests may use (a list of
    CPU lists): three nodes of as many cores as fit and a fourth of half as
    many (at least one), one core left over for the controller and the tests
    where there are more cores than nodes. With fewer cores than nodes, the
    nodes share them, one core each, in turn. (cpus of each node, whether
    the nodes share CPUs)."""
    n = len(cores)
    if n < nodes:
        return [sorted(cores[k % n]) for k in range(nodes)], True
    room = n - (1 if n > nodes else 0)
    big = room // (nodes - 1)
    while big > 1 and (nodes - 1) * big + max(1, big // 2) > room:
        big -= 1
    sizes = [big] * (nodes - 1) + [max(1, big // 2)]
    found, start = [], 0
    for size in sizes:
        found.append(sorted(c for core in cores[start:start + size] for c in core))
        start += size
    return found, False


def read(path):
    with open(path) as f:
        return f.read().strip()


def machine_cpus(sysfs="/sys/devices/system/cpu"):
    """Every online CPU in Slurm's abstract order, socket by socket and core
    by core, a core's threads together: a CPU's place in this list is the
    abstract id that CpuSpecList takes. [(cpu, (package, core's first cpu))]."""
    found = []
    for cpu in range(os.cpu_count()):
        topology = os.path.join(sysfs, f"cpu{cpu}", "topology")
        if not os.path.isdir(topology):
            continue
        package = int(read(os.path.join(topology, "physical_package_id")))
        siblings = read(os.path.join(topology, "core_cpus_list")) if os.path.exists(
            os.path.join(topology, "core_cpus_list")) else str(cpu)
        first = int(siblings.replace("-", ",").split(",")[0])
        found.append((cpu, (package, first)))
    return sorted(found, key=lambda c: (c[1], c[0]))


def usable_cores():
    """The cores this process may run on, each as the list of its CPUs the
    affinity mask allows."""
    allowed = os.sched_getaffinity(0)
    cores = {}
    for cpu, core in machine_cpus():
        if cpu in allowed:
            cores.setdefault(core, []).append(cpu)
    return [cores[k] for k in sorted(cores)]


def free_ports(count):
    """Ports nothing listens on now, on loopback."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def die_with_parent():
    """Run in each daemon before it starts: the kernel sends it SIGTERM when
    the tests' process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def holders(folder):
    """The processes whose working folder or open files lie in folder: what
    the cluster started and has not ended (a job step's slurmstepd among
    them)."""
    folder = os.path.realpath(folder) + os.sep
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            paths = [os.readlink(f"/proc/{pid}/cwd")]
            paths += [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:
            continue
        if int(pid) != os.getpid() and any((p + os.sep).startswith(folder) for p in paths):
            found.append(int(pid))
    return found


def stop(pid, grace_s=10):
    """SIGTERM, and SIGKILL where it has not ended in grace_s."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace_s
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if running(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def cpu_cgroup(mountinfo, proc_cgroup):
    """(version, folder) of this process's own cgroup in the hierarchy that
    holds the cpu controller, v1's cpu controller first, v2 where its
    cgroup hands the controller to children; None where neither does."""
    found = disturbance.cpu_cgroups(proc_cgroup, mountinfo)
    for version, folder, _ in sorted(found):
        try:
            if version == 1 or "cpu" in read(os.path.join(folder, "cgroup.subtree_control")).split():
                return version, folder
        except OSError:
            pass
    return None


class Quota:
    """A cgroup of its own with a CPU quota of cpus CPUs, for a process and
    all it starts from then on (a slurmd, and so its job steps): they get no
    more than that whatever else runs, and no less than other load leaves
    them. Undone by close(), which moves them back and removes the cgroup."""

    PERIOD_US = 100_000

    def __init__(self, pid, cpus, name):
        found = cpu_cgroup(read("/proc/self/mountinfo"), read("/proc/self/cgroup"))
        if found is None:
            raise OSError("no cgroup hierarchy with the cpu controller here")
        self.version, root = found
        self.parent = os.path.normpath(root)
        self.folder = os.path.join(self.parent, name)
        os.mkdir(self.folder)
        quota = max(1000, int(cpus * self.PERIOD_US))
        try:
            if self.version == 1:
                with open(os.path.join(self.folder, "cpu.cfs_period_us"), "w") as f:
                    f.write(str(self.PERIOD_US))
                with open(os.path.join(self.folder, "cpu.cfs_quota_us"), "w") as f:
                    f.write(str(quota))
            else:
                with open(os.path.join(self.folder, "cpu.max"), "w") as f:
                    f.write(f"{quota} {self.PERIOD_US}")
            with open(os.path.join(self.folder, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        except OSError:
            self.close()
            raise

    def close(self, within_s=30):
        """Moves every process of the cgroup back to where the tests run,
        then removes it."""
        deadline = time.monotonic() + within_s
        while True:
            try:
                pids = read(os.path.join(self.folder, "cgroup.procs")).split()
            except FileNotFoundError:
                return
            for pid in pids:
                try:
                    with open(os.path.join(self.parent, "cgroup.procs"), "w") as f:
                        f.write(pid)
                except OSError:
                    pass  # ended in between
            try:
                os.rmdir(self.folder)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)


# The node whose slurmd, and so its job steps, sees a build stamp of the
# cluster's own in place of the checkout's (Cluster.build_of).
OTHER_BUILD_NODE = "n3"


class Cluster:
    """The cluster, started by start() and stopped by stop_all() whatever
    happened between: env is the environment its commands need. Where
    checkout is given, OTHER_BUILD_NODE's slurmd runs in a mount namespace
    of its own, the checkout's build stamp there a file of the cluster's,
    so that a test can make that node's runs name another build."""

    def __init__(self, folder, checkout=None):
        self.folder = str(folder)
        self.checkout = checkout
        self.children = []
        self.pid_files = []
        self.nodes, self.shared = layout(usable_cores())
        self.env = dict(os.environ, SLURM_CONF=os.path.join(self.folder, "slurm.conf"))

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def spawn(self, name, command, pid_file):
        log = open(self.path(f"{name}.out"), "w")
        self.children.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL, env=self.env, cwd=self.folder,
                                              preexec_fn=die_with_parent))
        log.close()
        self.pid_files.append(pid_file)

    def write_config(self, ports):
        host = socket.gethostname().split(".")[0]
        # The node's hardware as slurmd reads it, so that it does not differ
        # from the configuration; each node's own CPUs are what CpuSpecList
        # leaves to jobs (abstract ids, Slurm's order).
        hardware = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, env=self.env,
                                  check=True).stdout.splitlines()[0].split()[1:]
        hardware = " ".join(f for f in hardware if not f.startswith("RealMemory"))
        order = [cpu for cpu, _ in machine_cpus()]
        lines = [
            "ClusterName=parsumtest", f"SlurmctldHost={host}(127.0.0.1)", f"SlurmctldPort={ports[0]}",
            "SlurmUser=root", "SlurmdUser=root", "AuthType=auth/munge", "CredType=cred/munge",
            f"AuthInfo=socket={self.path('munge', 'munge.sock')}",
            f"StateSaveLocation={self.path('state')}", f"SlurmdSpoolDir={self.path('spool', '%n')}",
            f"SlurmctldPidFile={self.path('slurmctld.pid')}", f"SlurmdPidFile={self.path('slurmd-%n.pid')}",
            f"SlurmctldLogFile={self.path('slurmctld.log')}", f"SlurmdLogFile={self.path('slurmd-%n.log')}",
            "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/affinity", "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core", "SchedulerType=sched/builtin", "ReturnToService=2",
            "MpiDefault=none", "SwitchType=switch/none", "JobCompType=jobcomp/none",
            "AccountingStorageType=accounting_storage/none", "JobAcctGatherType=jobacct_gather/none",
            "SlurmdTimeout=60", "InactiveLimit=0", "KillWait=5",
        ]
        for name, port, cpus in zip(NODES, ports[1:], self.nodes):
            others = ",".join(str(i) for i, cpu in enumerate(order) if cpu not in cpus)
            lines.append(f"NodeName={name} NodeAddr=127.0.0.1 NodeHostname={host} Port={port} {hardware}"
                         + (f" CpuSpecList={others}" if others else ""))
        lines.append(f"PartitionName=test Nodes={','.join(NODES)} Default=YES MaxTime=60 State=UP")
        with open(self.env["SLURM_CONF"], "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        for folder in ("state", "munge", *(os.path.join("spool", n) for n in NODES)):
            os.makedirs(self.path(folder), exist_ok=True)
        key = self.path("munge", "munge.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o400), "wb") as f:
            f.write(os.urandom(1024))
        self.spawn("munged", ["munged", "--foreground", "--force", f"--socket={self.path('munge', 'munge.sock')}",
                              f"--key-file={key}", f"--log-file={self.path('munge', 'munged.log')}",
                              f"--pid-file={self.path('munge', 'munged.pid')}",
                              f"--seed-file={self.path('munge', 'munged.seed')}"], self.path("munge", "munged.pid"))
        self.write_config(free_ports(1 + len(NODES)))
        self.spawn("slurmctld", ["slurmctld", "-D", "-i"], self.path("slurmctld.pid"))
        for name, cpus in zip(NODES, self.nodes):
            command = ["taskset", "-c", ",".join(map(str, cpus)), "slurmd", "-D", "-N", name]
            if name == OTHER_BUILD_NODE and self.stamp():
                shutil.copyfile(self.stamp(), self.path("other-build-stamp"))
                command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                           'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                           self.path("other-build-stamp"), self.stamp(), *command]
            self.spawn(f"slurmd-{name}", command, self.path(f"slurmd-{name}.pid"))
        self.wait_until_idle()

    def stamp(self):
        """The checkout's build stamp, None where there is none to stand in for."""
        found = self.checkout and os.path.join(self.checkout, "build", "harness-build-stamp")
        return found if found and os.path.exists(found) else None

    @contextlib.contextmanager
    def build_of(self, commit):
        """While it lasts, OTHER_BUILD_NODE's runs name commit as their build."""
        stand_in = self.path("other-build-stamp")
        if not os.path.exists(stand_in):
            raise OSError("no node stands on a build stamp of the cluster's here")
        before = read(stand_in)
        # In place: the node's mount holds this file itself.
        with open(stand_in, "r+") as f:
            f.write(commit + "\n")
            f.truncate()
        try:
            yield
        finally:
            with open(stand_in, "r+") as f:
                f.write(before + "\n")
                f.truncate()

    def wait_until_idle(self, within_s=90):
        """Until every node is idle; RuntimeError with the daemons' logs if
        one is not by then, or a daemon ended."""
        deadline = time.monotonic() + within_s
        while time.monotonic() < deadline:
            ended = [c.args for c in self.children if c.poll() is not None]
            if ended:
                raise RuntimeError(f"{ended[0]} ended at start-up:\n{self.logs()}")
            done = subprocess.run(["sinfo", "-h", "-N", "-o", "%N %T"], capture_output=True, text=True,
                                  env=self.env)
            states = dict(line.split() for line in done.stdout.splitlines() if len(line.split()) == 2)
            if len(states) == len(NODES) and set(states.values()) == {"idle"}:
                return
            time.sleep(0.5)
        raise RuntimeError(f"the nodes were not idle within {within_s} s:\n{self.logs()}")

    def quota(self, node, share):
        """A Quota on a node's slurmd: its steps get share of its CPUs."""
        pid = int(read(self.path(f"slurmd-{node}.pid")))
        cpus = self.nodes[NODES.index(node)]
        return Quota(pid, share * len(cpus), f"parsum-test-{os.path.basename(self.folder)}-{node}")

    def logs(self):
        found = []
        for name in sorted(os.listdir(self.folder)):
            if name.endswith((".out", ".log")):
                with open(self.path(name), errors="replace") as f:
                    found.append(f"--- {name}\n" + "".join(f.readlines()[-15:]))
        return "\n".join(found)

    def stop_all(self):
        """Ends every job and daemon of the cluster: the jobs by scancel, each
        daemon by its pid file, then its own child processes, and last any
        process still holding a file of the cluster's folder (a job step's
        slurmstepd). Returns what had to be stopped that way."""
        if shutil.which("scancel") and os.path.exists(self.env["SLURM_CONF"]):
            subprocess.run(["scancel", "--quiet", "--user", str(os.getuid())], env=self.env, timeout=30,
                           capture_output=True)
        for pid_file in reversed(self.pid_files):
            try:
                stop(int(read(pid_file)))
            except (OSError, ValueError):
                pass
        for child in self.children:
            if child.poll() is None:
                stop(child.pid)
            child.wait()
        # A step's slurmstepd ends by itself soon after its job; one that
        # does not is stopped.
        deadline = time.monotonic() + 10
        while holders(self.folder) and time.monotonic() < deadline:
            time.sleep(0.2)
        strays = holders(self.folder)
        for pid in strays:
            stop(pid)
        return strays
