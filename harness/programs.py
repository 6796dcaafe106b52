"""The programs the harness runs, how each is built and how a run is read.
A program whose build needs what this machine lacks is skipped, with the
Debian package that brings it; a wrong total ends the whole run."""

import os
import re
import shutil
import subprocess

import adders

TOTAL = "-5340232226128654848"


class WrongResult(Exception):
    """A program printed something else than the full total and a time, or
    failed: its additions cannot be trusted, nor any figure of the run."""


# name: (preset, target, what the build needs that a machine may lack)
PROGRAMS = {
    "parsum64": ("release", "parsum64", None),
    "parsum32": ("release-x86", "parsum32", "g++-multilib"),
    "parsum64 (Clang, libomp)": ("clang-release", "parsum64", "clang libomp-dev"),
    "reference -O2": ("harness", "reference_o2", None),
    "reference -O3 -march=native": ("harness", "reference_native", None),
}
HARNESS_TARGETS = ("peak_add_probe", "team_formation", "chosen_variant", "reference_o2", "reference_native")
# The probe built for i386, the 32-bit instruction set's limit, beside parsum32.
PROBE_32 = ("harness-x86", "peak_add_probe", "g++-multilib")
# The programs of the scaling sweep.
SWEPT = ("parsum64", "parsum32")


def for_architecture(machine):
    """The programs that exist for a machine (platform.machine()), and
    [(program, reason, package)] for those that do not: parsum32 is the
    32-bit x86 build."""
    if machine in ("x86_64", "AMD64", "i386", "i686"):
        return list(PROGRAMS), []
    return [n for n in PROGRAMS if n != "parsum32"], [("parsum32", f"an x86 program, not for {machine}", None)]


def path(root, name):
    preset, target, _ = PROGRAMS[name]
    return os.path.join(root, "build", preset, target)


def tool_path(root, target, bits=64):
    preset = "harness" if bits == 64 else PROBE_32[0]
    return os.path.join(root, "build", preset, target)


def has_probe_32(root):
    return os.path.exists(tool_path(root, "peak_add_probe", 32))


def build_preset(root, preset, targets):
    """Configures and builds a preset's targets; the output goes to
    build/<preset>/harness-build.log. Returns whether it worked."""
    log_dir = os.path.join(root, "build", preset)
    os.makedirs(log_dir, exist_ok=True)
    with open(os.path.join(log_dir, "harness-build.log"), "w") as log:
        for command in (["cmake", "--preset", preset],
                        ["cmake", "--build", "--preset", preset, "--target", *targets]):
            try:
                done = subprocess.run(command, cwd=root, stdout=log, stderr=subprocess.STDOUT)
            except OSError as e:
                log.write(f"{e}\n")
                return False
            if done.returncode != 0:
                return False
    return True


def missing_tool(preset):
    """A tool a preset needs that is not on PATH, before trying to build."""
    if shutil.which("cmake") is None:
        return "cmake"
    if preset == "clang-release" and shutil.which("clang++") is None:
        return "clang++"
    return None


def build(root, names):
    """Builds what the named programs and the harness's tools need. Returns
    (the programs that can run, [(program, reason, package)] skipped). Raises
    RuntimeError if parsum64 or the harness's own tools cannot be built."""
    wanted = {}
    for name in names:
        preset, target, _ = PROGRAMS[name]
        wanted.setdefault(preset, []).append(target)
    wanted.setdefault("harness", [])
    wanted["harness"] = sorted(set(wanted["harness"]) | set(HARNESS_TARGETS))
    if "parsum32" in names:
        wanted[PROBE_32[0]] = [PROBE_32[1]]
    failed = set()
    for preset, targets in wanted.items():
        if missing_tool(preset) or not build_preset(root, preset, targets):
            failed.add(preset)
    if "harness" in failed or "release" in failed:
        which = "harness" if "harness" in failed else "release"
        raise RuntimeError(f"cannot build the {which} preset (see build/{which}/harness-build.log); "
                           "it needs only cmake and g++ (apt-get install cmake g++)")
    runnable, skipped = [], []
    for name in names:
        preset, _, package = PROGRAMS[name]
        if preset in failed:
            tool = missing_tool(preset)
            reason = f"{tool} not found" if tool else f"the {preset} preset does not build here"
            skipped.append((name, reason, package))
        else:
            runnable.append(name)
    return runnable, skipped


def team_env(threads):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def parse_result(name, returncode, stdout):
    """The elapsed milliseconds of a run's output; WrongResult unless it is
    exactly the full total and a time, with exit status 0."""
    match = re.fullmatch(r"(-?\d+) (-?\d+)\n", stdout)
    if returncode != 0 or match is None or match.group(1) != TOTAL:
        raise WrongResult(f"{name} printed {stdout!r} (exit status {returncode}); "
                          f"every run must print the total {TOTAL}")
    return int(match.group(2))


def run_program(root, name, threads=None):
    done = subprocess.run([path(root, name)], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=team_env(threads), timeout=600)
    return parse_result(name, done.returncode, done.stdout)


def tool_text(root, target, args=(), threads=None, bits=64):
    done = subprocess.run([tool_path(root, target, bits), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=team_env(threads), timeout=600)
    if done.returncode != 0:
        raise WrongResult(f"{target} {' '.join(args)} failed (exit status {done.returncode}): "
                          f"{done.stdout!r}")
    return done.stdout


def tool_output(root, target, args=(), threads=None, bits=64):
    return tool_text(root, target, args, threads, bits).split()


def probe_widths(root, bits=64):
    return tool_output(root, "peak_add_probe", bits=bits)


def characterise(root, width, bits=64):
    """The adders at one width (adders.summarize), measured by the probe on
    one thread; None where the probe cannot characterise that width."""
    try:
        return adders.summarize(adders.parse(
            tool_text(root, "peak_add_probe", ["--characterise", width], bits=bits)))
    except ValueError:
        return None


def run_probe(root, width, threads=None, arrangement=None, bits=64):
    """(elapsed ms, team size) of the peak-rate probe at one vector width,
    with the given arrangement of chains (the probe's default if None)."""
    args = [width] + ([arrangement] if arrangement else [])
    ms, _, team = tool_output(root, "peak_add_probe", args, threads, bits)
    return int(ms), int(team)


def run_team_formation(root, threads=None):
    """(elapsed ms, team size) of forming the team alone."""
    ms, team = tool_output(root, "team_formation", [], threads)
    return int(ms), int(team)


def chosen_variant(root):
    return tool_output(root, "chosen_variant")[0]
