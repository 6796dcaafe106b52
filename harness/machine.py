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


def describe_machine(block_sum_variant, environ=None):
    environ = os.environ if environ is None else environ
    info = cpuinfo_fields(read("/proc/cpuinfo"))
    logical = os.cpu_count()
    physical = physical_cores()
    return {
        "cpu_model": cpu_model(info),
        "architecture": platform.machine(),
        "logical_cpus": logical,
        "physical_cores": physical,
        "threads_per_core": logical // physical if logical and physical else None,
        "vector_extensions": vector_extensions(info),
        "caches": caches(),
        "block_sum_variant": block_sum_variant,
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


def openmp_runtime(cache):
    names = cache.get("OpenMP_CXX_LIB_NAMES", "")
    if "gomp" in names:
        return "libgomp (GCC)"
    if "omp" in names.split(";") or "omp" in names:
        return "libomp (LLVM)"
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
