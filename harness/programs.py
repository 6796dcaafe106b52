"""The programs the harness runs, how each is built and how a run is read.
A program whose build needs what this machine lacks is skipped, with the
Debian package that brings it; a wrong total ends the whole run, a program
killed by a signal only its own figures."""

import os
import re
import shutil
import signal
import subprocess

import adders
import machine

# The total every run prints. The programs' own context (chosen_variant)
# names the total their build sums to; the harness checks the two agree
# before it runs anything.
TOTAL = "-5340232226128654848"


class WrongResult(Exception):
    """A program printed something else than the full total and a time, or
    failed: its additions cannot be trusted, nor any figure of the run."""


# name: (the workflow preset that builds it, its build tree under build/, its
# file there, what the build needs that a machine may lack)
PROGRAMS = {
    "parsum64": ("parsum64", "parsum64", "parsum64", None),
    "parsum32": ("parsum32", "parsum32", "parsum32", "g++-multilib"),
    "parsum64 (Clang, libomp)": ("parsum64-clang", "parsum64-clang", "parsum64", "clang libomp-dev"),
    "reference -O2": ("harness", "harness", "reference_o2", None),
    "reference -O3 -march=native": ("harness", "harness", "reference_native", None),
}
# The workflow of the harness's own tools (probes, team formation, the chosen
# variant, the reference sums), which builds them in the tree of that name.
TOOLS = "harness"
# The probe built for i386, the 32-bit instruction set's limit, beside parsum32.
TOOLS_32 = "harness-x86"
# The programs of the scaling sweep.
SWEPT = ("parsum64", "parsum32")


def for_architecture(machine):
    """The programs that exist for a machine (platform.machine()), and
    [(program, reason, package)] for those that do not: parsum32 is the
    32-bit x86 build."""
    if machine in ("x86_64", "AMD64", "i386", "i686"):
        return list(PROGRAMS), []
    return [n for n in PROGRAMS if n != "parsum32"], [("parsum32", f"an x86 program, not for {machine}", None)]


def build_tree(root, name):
    return os.path.join(root, "build", PROGRAMS[name][1])


def path(root, name):
    return os.path.join(build_tree(root, name), PROGRAMS[name][2])


def tool_path(root, target, bits=64):
    return os.path.join(root, "build", TOOLS if bits == 64 else TOOLS_32, target)


def has_probe_32(root):
    return os.path.exists(tool_path(root, "peak_add_probe", 32))


def build_log(root, workflow):
    return os.path.join(root, "build", f"harness-build-{workflow}.log")


def checkout_commit(root):
    """The checkout's commit, as git describe names it (-dirty with changes
    not committed); "unknown" outside a checkout or without git."""
    try:
        done = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=root, capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


def stamp_path(root):
    """Where a build records the commit it was built from, beside the
    programs it built."""
    return os.path.join(root, "build", "harness-build-stamp")


def built_commit(root):
    """The commit the programs were last built from by build(); None where
    no build of it says."""
    try:
        with open(stamp_path(root)) as f:
            return f.read().strip() or None
    except OSError:
        return None


def write_stamp(root, commit):
    """Records what the build was made from; where it cannot, no older
    stamp is left to name this build."""
    try:
        os.makedirs(os.path.dirname(stamp_path(root)), exist_ok=True)
        with open(stamp_path(root), "w") as f:
            f.write(commit + "\n")
    except OSError:
        try:
            os.unlink(stamp_path(root))
        except OSError:
            pass


def build_notes(checkout, built):
    """What a run must say of the build it ran, beside the checkout it ran
    in: a build of another commit, of a tree with changes, or of no known
    commit."""
    if built is None:
        return [] if checkout == "unknown" else [
            f"the programs carry no build stamp (built without harness/run.py): what they were built from is not "
            f"known, and this result names the checkout's commit, {checkout}"]
    notes = []
    if built != checkout:
        notes.append(f"the programs were built from {built}, and the checkout is at {checkout}: these figures are "
                     "that build's (run without --no-build to measure the checkout)")
    if built.endswith("-dirty"):
        notes.append(f"the programs were built from a tree with changes not committed ({built}): no commit names "
                     "what ran")
    return notes


def run_workflow(root, workflow):
    """Configures and builds by a workflow preset; the output goes to
    build_log(). Returns whether it worked."""
    os.makedirs(os.path.join(root, "build"), exist_ok=True)
    with open(build_log(root, workflow), "w") as log:
        try:
            done = subprocess.run(["cmake", "--workflow", "--preset", workflow], cwd=root,
                                  stdout=log, stderr=subprocess.STDOUT)
        except OSError as e:
            log.write(f"{e}\n")
            return False
    return done.returncode == 0


def missing_tool(workflow):
    """A tool a workflow needs that is not on PATH, before trying to build."""
    if shutil.which("cmake") is None:
        return "cmake"
    if workflow == "parsum64-clang" and shutil.which("clang++") is None:
        return "clang++"
    return None


def build(root, names):
    """Builds what the named programs and the harness's tools need. Returns
    (the programs that can run, [(program, reason, package)] skipped). Raises
    RuntimeError if parsum64 or the harness's own tools cannot be built."""
    workflows = {PROGRAMS[name][0] for name in names} | {TOOLS}
    if "parsum32" in names:
        workflows.add(TOOLS_32)
    failed = {w for w in sorted(workflows) if missing_tool(w) or not run_workflow(root, w)}
    write_stamp(root, checkout_commit(root))
    for essential in (TOOLS, PROGRAMS["parsum64"][0]):
        if essential in failed:
            raise RuntimeError(f"cannot build the {essential} workflow (see {build_log(root, essential)}); "
                               "it needs only cmake and g++ (apt-get install cmake g++)")
    runnable, skipped = [], []
    for name in names:
        workflow, _, _, package = PROGRAMS[name]
        if workflow in failed:
            tool = missing_tool(workflow)
            reason = f"{tool} not found" if tool else f"the {workflow} workflow does not build here"
            skipped.append((name, reason, package))
        else:
            runnable.append(name)
    return runnable, skipped


def team_env(threads, settings=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    env.update(settings or {})
    return env


def placement_of(name, environ):
    """The settings a program runs with beside the team's size: a reference
    program is bound, unless the environment places the team itself;
    parsum's programs place their own members."""
    if name.startswith("reference") and not machine.user_placement(environ):
        return dict(machine.REFERENCE_PLACEMENT)
    return {}


def parse_result(name, returncode, stdout):
    """The elapsed milliseconds of a run's output; WrongResult unless it is
    exactly the full total and a time, with exit status 0."""
    match = re.fullmatch(r"(-?\d+) (-?\d+)\n", stdout)
    if returncode != 0 or match is None or match.group(1) != TOTAL:
        raise WrongResult(f"{name} printed {stdout!r} (exit status {returncode}); "
                          f"every run must print the total {TOTAL}")
    return int(match.group(2))


# No run of any program here takes a minute on any machine we build for:
# one that takes this long has hung. A timed run of the rounds (a program,
# the probe, the team's formation) is given its own bound (hung_s, what
# --hang-after sets); the characterisation and the build's own tools keep
# this one, which a short setting must not cut.
HUNG_S = 600


class Died(Exception):
    """A program was killed by a signal: it has no figures, but what else
    the run measures keeps its own."""


def death_text(name, number):
    """What a program's death by signal number says: SIGILL is a build for
    instructions this CPU lacks (-march=native made on another machine)."""
    try:
        which = f"{signal.Signals(number).name} ({(signal.strsignal(number) or '').lower()})"
    except ValueError:
        which = f"signal {number}"
    why = (": it was built for instructions this CPU lacks (-march=native on another machine?)"
           if number == signal.SIGILL else "")
    return f"{name} was killed by {which}{why}; its figures are left out, the other programs keep theirs"


class Hung(Exception):
    """A program ran past its time: it has hung, and was killed."""


def run_child(command, name, threads=None, watcher=None, hung_s=HUNG_S, settings=None):
    """(exit status, standard output) of one run, with no standard input and
    the given settings in its environment; the watcher
    (disturbance.Watcher), if any, is told which process is the run's own.
    Hung if it runs past hung_s."""
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=team_env(threads, settings)) as child:
        if watcher:
            watcher.child(child.pid)
        try:
            out, _ = child.communicate(timeout=hung_s)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise Hung(f"{name} ran for more than {hung_s:g} s and was stopped: it has hung") from None
        finally:
            if watcher:
                watcher.child(None)
    return child.returncode, out


def run_program(root, name, threads=None, watcher=None, hung_s=HUNG_S):
    """The elapsed ms of one run; Died where a signal killed it, WrongResult
    where it printed anything but the total and a time."""
    returncode, out = run_child([path(root, name)], name, threads, watcher, hung_s,
                                placement_of(name, os.environ))
    if returncode < 0:
        raise Died(death_text(name, -returncode))
    return parse_result(name, returncode, out)


def tool_text(root, target, args=(), threads=None, bits=64, watcher=None, hung_s=HUNG_S):
    returncode, out = run_child([tool_path(root, target, bits), *args], f"{target} {' '.join(args)}".strip(),
                                threads, watcher, hung_s)
    if returncode != 0:
        raise WrongResult(f"{target} {' '.join(args)} failed (exit status {returncode}): {out!r}")
    return out


def tool_output(root, target, args=(), threads=None, bits=64, watcher=None, hung_s=HUNG_S):
    return tool_text(root, target, args, threads, bits, watcher, hung_s).split()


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


def run_probe(root, width, threads=None, arrangement=None, bits=64, watcher=None, hung_s=HUNG_S):
    """(elapsed ms, team size) of the peak-rate probe at one vector width,
    with the given arrangement of chains (the probe's default if None)."""
    args = [width] + ([arrangement] if arrangement else [])
    ms, _, team = tool_output(root, "peak_add_probe", args, threads, bits, watcher, hung_s)
    return int(ms), int(team)


def run_team_formation(root, threads=None, watcher=None, hung_s=HUNG_S):
    """(elapsed ms, team size) of forming the team alone."""
    ms, team = tool_output(root, "team_formation", [], threads, watcher=watcher, hung_s=hung_s)
    return int(ms), int(team)


def clock_ghz(root, watcher=None):
    """The clock now, from the probe's short scalar chain; None where the
    probe does not say."""
    fields = tool_output(root, "peak_add_probe", ["--clock"], watcher=watcher)
    try:
        return 1 / float(fields[1]) if len(fields) == 2 and fields[0] == "scalar" else None
    except (ValueError, ZeroDivisionError):
        return None


def parse_context(text):
    """The context the programs were built with, from chosen_variant's
    "name value" lines: {"variant", "additions_per_run", "total"}; WrongResult
    where a line is missing or its total is not TOTAL."""
    fields = dict(line.partition(" ")[::2] for line in text.splitlines())
    try:
        context = {"variant": fields["variant"], "additions_per_run": int(fields["additions_per_run"]),
                   "total": fields["total"]}
    except (KeyError, ValueError):
        raise WrongResult(f"chosen_variant printed {text!r}, not the variant, the additions per run and the total")
    if context["total"] != TOTAL:
        raise WrongResult(f"the programs are built to sum to {context['total']}, but the harness checks every "
                          f"run against {TOTAL}: set programs.TOTAL to what the summed range gives")
    return context


def built_context(root, bits=64):
    return parse_context(tool_text(root, "chosen_variant", bits=bits))
