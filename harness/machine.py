"""What a result was measured on: the machine, its operating system, the
OpenMP settings in force and the build of each program. Results without
their machine are not comparable."""

import datetime
import glob
import os
import platform
import re
import subprocess

# x86's, then 64-bit ARM's (asimd is NEON).
VECTOR_EXTENSIONS = ("sse2", "avx2", "avx512f", "asimd", "sve", "sve2")
OPENMP_PREFIXES = ("OMP_", "GOMP_", "KMP_", "LIBOMP_")


def read(path, default=""):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return default


def cpuinfo_fields(text):
    """The first value of each key of /proc/cpuinfo."""
    fields = {}
    for line in text.splitlines():
        key, sep, value = line.partition(":")
        if sep and key.strip() not in fields:
            fields[key.strip()] = value.strip()
    return fields


def vector_extensions(info):
    """The extensions that matter to parsum among a CPU's flags: x86 names
    them "flags", ARM "Features"."""
    flags = set((info.get("flags") or info.get("Features") or "").split())
    return [e for e in VECTOR_EXTENSIONS if e in flags]


def cpu_model(info):
    """x86's model name; ARM gives only its implementer and part numbers."""
    if info.get("model name"):
        return info["model name"]
    if info.get("CPU implementer"):
        return f"ARM CPU, implementer {info['CPU implementer']}, part {info.get('CPU part', '?')}"
    return platform.processor() or platform.machine()


# (family, first model, last model, name) as the CPU reports them in
# /proc/cpuinfo; the core's name tells what its adders are, which "AMD EPYC"
# alone does not.
# Family 17h mixes its first two cores: Zen+ is Pinnacle Ridge (08h) and
# Picasso (18h), while Raven Ridge (11h) and Dali (20h) are Zen.
AMD_CORES = (
    (0x17, 0x00, 0x07, "Zen"), (0x17, 0x08, 0x0f, "Zen+"), (0x17, 0x10, 0x17, "Zen"),
    (0x17, 0x18, 0x1f, "Zen+"), (0x17, 0x20, 0x2f, "Zen"), (0x17, 0x30, 0xff, "Zen 2"),
    (0x19, 0x00, 0x0f, "Zen 3"), (0x19, 0x10, 0x1f, "Zen 4"), (0x19, 0x20, 0x5f, "Zen 3"),
    (0x19, 0x60, 0xaf, "Zen 4"), (0x1a, 0x00, 0xff, "Zen 5"),
)
INTEL_CORES = {
    0x3c: "Haswell", 0x3f: "Haswell", 0x45: "Haswell", 0x46: "Haswell",
    0x3d: "Broadwell", 0x47: "Broadwell", 0x4f: "Broadwell", 0x56: "Broadwell",
    0x4e: "Skylake", 0x5e: "Skylake", 0x55: "Skylake-SP / Cascade Lake",
    0x8e: "Kaby Lake / Coffee Lake", 0x9e: "Kaby Lake / Coffee Lake", 0xa5: "Comet Lake",
    0x6a: "Ice Lake-SP", 0x6c: "Ice Lake-SP", 0x7d: "Ice Lake", 0x7e: "Ice Lake",
    0x8c: "Tiger Lake", 0x8d: "Tiger Lake", 0x97: "Alder Lake", 0x9a: "Alder Lake",
    0xb7: "Raptor Lake", 0xba: "Raptor Lake", 0xbf: "Raptor Lake", 0x8f: "Sapphire Rapids",
    0xcf: "Emerald Rapids", 0xad: "Granite Rapids", 0xae: "Granite Rapids", 0xaa: "Meteor Lake",
    0xac: "Meteor Lake", 0xc5: "Arrow Lake", 0xc6: "Arrow Lake", 0xbd: "Lunar Lake",
}


def microarchitecture(vendor, family, model):
    """The core's name from its vendor, family and model, or None where this
    table does not know it."""
    if family is None or model is None:
        return None
    if vendor == "AuthenticAMD":
        return next((name for f, lo, hi, name in AMD_CORES if f == family and lo <= model <= hi), None)
    if vendor == "GenuineIntel" and family == 6:
        return INTEL_CORES.get(model)
    return None


def cpu_identity(info):
    """Vendor, family, model, stepping and the core's name, from x86's
    /proc/cpuinfo; ARM's implementer and part stand in its cpu_model."""
    def number(key):
        try:
            return int(info[key])
        except (KeyError, ValueError):
            return None
    vendor = info.get("vendor_id")
    family, model = number("cpu family"), number("model")
    return {"vendor": vendor, "family": family, "model": model, "stepping": number("stepping"),
            "microarchitecture": microarchitecture(vendor, family, model)}


def physical_cores(sysfs="/sys/devices/system/cpu"):
    """Distinct (package, core) pairs of the online processors, or None."""
    cores = set()
    for topology in glob.glob(os.path.join(sysfs, "cpu[0-9]*", "topology")):
        package = read(os.path.join(topology, "physical_package_id")).strip()
        core = read(os.path.join(topology, "core_id")).strip()
        if core:
            cores.add((package, core))
    return len(cores) or None


def caches(sysfs="/sys/devices/system/cpu/cpu0/cache"):
    found = []
    for index in sorted(glob.glob(os.path.join(sysfs, "index[0-9]*"))):
        level = read(os.path.join(index, "level")).strip()
        kind = read(os.path.join(index, "type")).strip()
        size = read(os.path.join(index, "size")).strip()
        if level and size:
            found.append(f"L{level} {kind.lower()} {size}")
    return found


def os_name():
    for line in read("/etc/os-release").splitlines():
        if line.startswith("PRETTY_NAME="):
            return line.split("=", 1)[1].strip().strip('"')
    return platform.system()


def openmp_environment(environ):
    """Every variable of the OpenMP runtimes in force."""
    return {k: v for k, v in sorted(environ.items()) if k.startswith(OPENMP_PREFIXES)}


# The runtimes' own settings that place a team's threads. Where one is set,
# every program runs as it says: parsum's own placement stands aside.
PLACEMENT_SETTINGS = ("OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY")
# How a careful user runs an OpenMP program on a benchmark machine: bound.
# The reference programs run so, where the environment places nothing.
REFERENCE_PLACEMENT = {"OMP_PROC_BIND": "true"}


def user_placement(environ):
    """The placement settings the environment sets, {name: value}."""
    return {k: environ[k] for k in PLACEMENT_SETTINGS if environ.get(k)}


def placement_text(openmp):
    """Where the teams ran, in words, from the OpenMP settings a result
    recorded."""
    if placed := user_placement(openmp):
        return ("every team placed as the environment says ("
                + " ".join(f"{k}={v}" for k, v in placed.items()) + ")")
    return ("parsum's programs, the probe and the team's formation place one member a CPU themselves; the "
            "reference programs run bound (" + " ".join(f"{k}={v}" for k, v in REFERENCE_PLACEMENT.items())
            + "), as a careful user runs an OpenMP program on a benchmark machine")


def usable_cpus():
    """The processors this process may run on: its affinity mask (taskset,
    a cpuset, Slurm), which the OpenMP runtime's default team follows too,
    not the machine's count."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def expand_hostlist(text):
    """The node names of a Slurm host list ("n[1-3,07],login" is n1 n2 n3
    n07 login): ranges keep their leading zeros, and a name may hold
    several bracketed ranges."""
    names, depth, start = [], 0, 0
    for i, ch in enumerate(text + ","):
        depth += (ch == "[") - (ch == "]")
        if ch == "," and depth == 0:
            if text[start:i]:
                names += expand_hostname(text[start:i])
            start = i + 1
    return names


def expand_hostname(entry):
    opening = entry.find("[")
    if opening < 0:
        return [entry]
    closing = entry.index("]", opening)
    head, tail = entry[:opening], expand_hostname(entry[closing + 1:])
    found = []
    for part in entry[opening + 1:closing].split(","):
        low, _, high = part.partition("-")
        width = len(low)
        for n in range(int(low), int(high or low) + 1):
            found += [f"{head}{n:0{width}d}{rest}" for rest in tail]
    return found


def expand_counts(text):
    """Slurm's CPUs a node ("4(x3),2" is 4 4 4 2)."""
    counts = []
    for part in text.split(","):
        value, _, times = part.partition("(x")
        counts += [int(value)] * (int(times.rstrip(")")) if times else 1)
    return counts


def slurm_allocation(environ, usable):
    """Under Slurm, {node, job, node_cpus, usable_cpus}: the CPUs the job
    holds on this node (SLURM_CPUS_ON_NODE, or this node's share of
    SLURM_JOB_CPUS_PER_NODE, whichever is more: a step's own count may be
    smaller than its node's) beside the CPUs the run may use. None outside
    Slurm or where it names no count."""
    if "SLURM_JOB_ID" not in environ:
        return None
    counts = []
    try:
        counts.append(int(environ["SLURM_CPUS_ON_NODE"]))
    except (KeyError, ValueError):
        pass
    try:
        per_node = expand_counts(environ["SLURM_JOB_CPUS_PER_NODE"])
        nodes = expand_hostlist(environ.get("SLURM_JOB_NODELIST", ""))
        node = environ.get("SLURMD_NODENAME")
        if len(per_node) == len(nodes) and node in nodes:
            counts.append(per_node[nodes.index(node)])
        elif len(set(per_node)) == 1:
            counts.append(per_node[0])
    except (KeyError, ValueError):
        pass
    if not counts:
        return None
    return {"node": environ.get("SLURMD_NODENAME"), "job": environ["SLURM_JOB_ID"], "node_cpus": max(counts),
            "usable_cpus": usable}


def allocation_note(allocation):
    """The words for a run that sees fewer CPUs than Slurm gave its node,
    with the option that gives them all; None where it sees them all."""
    if not allocation or allocation["usable_cpus"] >= allocation["node_cpus"]:
        return None
    # --cpus-per-task fits only a cluster whose nodes are all that size; a
    # step of the whole node fits any.
    return (f"this run may use {allocation['usable_cpus']} of the {allocation['node_cpus']} CPUs Slurm gave the "
            f"node: run it in a step of the whole node (srun --whole in sbatch or salloc --exclusive, as "
            f"harness/slurm-fleet.sh does), or add --cpus-per-task={allocation['node_cpus']} where every node "
            f"has {allocation['node_cpus']}")


def processors_text(machine):
    """ "15 logical CPUs", and how many of them the run could use where its
    affinity mask held fewer (older results do not say)."""
    logical, usable = machine["logical_cpus"], machine.get("usable_cpus")
    text = f"{logical} logical CPUs"
    return text + (f" ({usable} of them usable by the run)" if usable and usable != logical else "")


def frequency_policy(root="/sys/devices/system/cpu"):
    """{"cpu_governor", "cpu_boost"}: the cpufreq governor of every policy
    (one name, or the names joined where they differ) and whether the boost
    clocks are on (cpufreq's boost, or intel_pstate's no_turbo turned
    round); None for each where the system does not show it (a VM, often)."""
    folder = os.path.join(root, "cpufreq")
    try:
        policies = sorted(p for p in os.listdir(folder) if p.startswith("policy"))
    except OSError:
        policies = []
    governors = sorted({g for p in policies if (g := read(os.path.join(folder, p, "scaling_governor")).strip())})
    boost = None
    if (on := read(os.path.join(folder, "boost")).strip()) in ("0", "1"):
        boost = on == "1"
    elif (off := read(os.path.join(root, "intel_pstate", "no_turbo")).strip()) in ("0", "1"):
        boost = off == "0"
    return {"cpu_governor": "/".join(governors) or None, "cpu_boost": boost}


def frequency_text(machine):
    """ "governor performance, boost on", of what the record shows; None
    where it shows neither (older results, or a system without cpufreq)."""
    parts = []
    if machine.get("cpu_governor"):
        parts.append(f"governor {machine['cpu_governor']}")
    if machine.get("cpu_boost") is not None:
        parts.append(f"boost {'on' if machine['cpu_boost'] else 'off'}")
    return ", ".join(parts) or None


def describe_machine(block_sum_variants, environ=None, characterised=None):
    """The machine; block_sum_variants is {program: the block sum variant its
    build runs here} (parsum64's, and parsum32's where it runs);
    characterised is {bits: {width: adders}} of the probes, whose scalar
    chains measured the clock."""
    environ = os.environ if environ is None else environ
    characterised = characterised or {}
    clocks = sorted(a["clock_ghz"] for widths in characterised.values() for a in widths.values() if a)
    info = cpuinfo_fields(read("/proc/cpuinfo"))
    logical = os.cpu_count()
    physical = physical_cores()
    return {
        "host": platform.node(),
        "cpu_model": cpu_model(info),
        **cpu_identity(info),
        "architecture": platform.machine(),
        "logical_cpus": logical,
        "usable_cpus": usable_cpus(),
        # Under Slurm, the CPUs its job holds on this node beside those the
        # run may use; absent elsewhere.
        **({"slurm": allocation} if (allocation := slurm_allocation(environ, usable_cpus())) else {}),
        "physical_cores": physical,
        "threads_per_core": logical // physical if logical and physical else None,
        "vector_extensions": vector_extensions(info),
        "caches": caches(),
        "block_sum_variants": dict(block_sum_variants),
        # The fastest clock the probes measured: the core's, without the
        # slow moments of a shared machine.
        "clock_ghz": clocks[-1] if clocks else None,
        **frequency_policy(),
        "adders": {str(bits): widths for bits, widths in characterised.items()},
        "os": os_name(),
        "kernel": platform.release(),
        "openmp_environment": openmp_environment(environ),
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }


def cmake_cache(build_dir):
    cache = {}
    for line in read(os.path.join(build_dir, "CMakeCache.txt")).splitlines():
        match = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line)
        if match:
            cache[match.group(1)] = match.group(2)
    return cache


# The OpenMP runtimes by the library names CMake's FindOpenMP records.
OPENMP_RUNTIMES = {"gomp": "libgomp (GCC)", "omp": "libomp (LLVM)", "iomp5": "libiomp5 (Intel)"}


def openmp_runtime(cache):
    names = cache.get("OpenMP_CXX_LIB_NAMES", "")
    for name in names.split(";"):
        if name in OPENMP_RUNTIMES:
            return OPENMP_RUNTIMES[name]
    return names or "unknown"


def describe_build(build_dir):
    """The compiler and OpenMP runtime a build tree was configured with."""
    cache = cmake_cache(build_dir)
    compiler = cache.get("CMAKE_CXX_COMPILER", "")
    version = ""
    if compiler:
        try:
            version = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                                     timeout=30).stdout.splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            version = compiler
    flags = cache.get("CMAKE_CXX_FLAGS", "").strip()
    return {
        "compiler": version or "unknown",
        "flags": " ".join(f for f in (flags, cache.get("CMAKE_BUILD_TYPE", "")) if f),
        "openmp": openmp_runtime(cache),
    }


def variant(machine, program="parsum64"):
    """The block sum variant a program's build ran on the machine; None where
    the result does not say."""
    return (machine.get("block_sum_variants") or {}).get(program)
