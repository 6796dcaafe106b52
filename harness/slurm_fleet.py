#!/usr/bin/env python3
"""The fleet of one Slurm job: the harness once on every node of the
allocation, each run over every CPU the job holds there, then the fleet of
them all, everything in a folder of the job's own, RESULTS/<job id>. It
runs where the job's script runs (harness/slurm-fleet.sh starts it), and
asks Slurm itself what the job holds rather than trusting how it was
submitted.

Its exit status: 0 where every node gave a complete result over all of its
CPUs, ran the build the others ran, was judged in a kind of 3 machines or
more in every team, and none was flagged; 1 where every node was measured
and judged but one lies far from those like it, was disturbed, or ran under
a CPU quota that held it back (the FAIL lines name it); 2 where that cannot
be said: a node gave no result, or an incomplete one, or was measured on
fewer CPUs than the job holds there or beside another task of the step, the
nodes ran different builds, a node was not judged, the job was requeued, or
the job cannot run as asked (one line each says which and why)."""

import os
import subprocess
import sys

import fleet
import machine
import output
import result
import run
import words

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run.py")
USAGE = "usage: sbatch --nodes=N --exclusive harness/slurm-fleet.sh RESULTS [run.py options]"
HELP = (f"{USAGE}\n\nThe harness once on every node of the job, each run over every CPU the job holds there, "
        "then the fleet of them all, in RESULTS/<job id>; the options after RESULTS go to each node's "
        "harness/run.py (harness/run.py --help), but --json, --markdown, --sweep and --out, which the job "
        "names itself. The exit status: 0 where every node was measured whole and judged and none was "
        "flagged, 1 where one was flagged, 2 where that cannot be said (a line says why).")
# Options of run.py a fleet cannot pass on: the job names each node's own
# files, and the sweep writes one folder for the whole checkout.
OWN_OPTIONS = {"--json": "each node's result is the job's RESULTS/<job id>/<node>.json",
               "--markdown": "each node's report is in the job's RESULTS/<job id>/<node>.log",
               "--sweep": "every node would write the same harness/results/scaling.csv; sweep one node "
                          "with harness/run.py --sweep in a job of its own",
               "--out": "it only says where --sweep writes"}
# What narrows a step to fewer CPUs a task than the node's: inherited into
# the job from sbatch -c or srun -c, it would reach the fleet's own step.
NARROWING = ("SRUN_CPUS_PER_TASK", "SLURM_CPUS_PER_TASK")
# The job's task counts (sbatch or salloc --ntasks-per-node=3, -n 12), which
# the step would inherit: it runs one task a node, --ntasks as many as nodes.
TASK_COUNTS = ("SLURM_NTASKS", "SLURM_NPROCS", "SLURM_NTASKS_PER_NODE", "SLURM_TASKS_PER_NODE")


def refusal(environ, options):
    """Why the job cannot run as asked before anything is measured, or None."""
    if "SLURM_JOB_ID" not in environ:
        return "not inside a Slurm allocation: submit it with sbatch (or run it in salloc --exclusive)"
    if "SLURM_STEP_ID" in environ:
        return ("run as a job step (srun), once a task: submit it with sbatch, or run it in salloc, and it "
                "starts its own step on every node")
    for option in options:
        # As run.py reads it: "--jso" is --json.
        name = run.option_named(option) if option.startswith("--") else None
        if name in OWN_OPTIONS:
            spelled = option.split("=", 1)[0]
            return (f"{name}{f' (as {spelled})' if spelled != name else ''} is not for a fleet: "
                    f"{OWN_OPTIONS[name]}")
    return None


def job_label(environ):
    """The job as its user names it: <array job>_<task> for a task of an
    array (whose own SLURM_JOB_ID is a number of its own), else its id."""
    array, task = environ.get("SLURM_ARRAY_JOB_ID"), environ.get("SLURM_ARRAY_TASK_ID")
    return f"{array}_{task}" if array and task else environ["SLURM_JOB_ID"]


def build_lines(found):
    """The line for a job whose nodes ran programs of more than one build,
    or []: one job runs one checkout, so such a job is broken."""
    builds = {}
    for node, doc in found.items():
        builds.setdefault(doc.get("commit", "unknown"), []).append(node)
    if len(builds) < 2:
        return []
    return [f"the nodes ran programs of {len(builds)} builds ("
            + "; ".join(f"{commit}: {', '.join(nodes)}" for commit, nodes in builds.items())
            + "), where one job runs one checkout: the job is broken (a node whose build folder is another's?); "
              "build once on the shared checkout (harness/run.py --rounds 1) and submit it again"]


def held_cpus(environ):
    """{node: the CPUs the job holds there}, from the allocation itself
    (SLURM_JOB_NODELIST and SLURM_JOB_CPUS_PER_NODE), in the job's order."""
    nodes = machine.expand_hostlist(environ.get("SLURM_JOB_NODELIST", ""))
    counts = machine.expand_counts(environ.get("SLURM_JOB_CPUS_PER_NODE", ""))
    if not nodes or len(nodes) != len(counts):
        raise ValueError(f"the allocation names nodes {environ.get('SLURM_JOB_NODELIST')!r} and CPUs "
                         f"{environ.get('SLURM_JOB_CPUS_PER_NODE')!r}, which do not pair up")
    return dict(zip(nodes, counts))


def node_cpus(line):
    """(node, the CPUs a job can hold on it) from one line of `scontrol show
    node -o`: CPUEfctv where Slurm says (22.05 on), else the configured CPUs
    less those kept for the system (CPUSpecList)."""
    fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
    if "CPUEfctv" in fields:
        return fields["NodeName"], int(fields["CPUEfctv"])
    kept = fields.get("CPUSpecList", "(null)")
    kept = 0 if kept in ("", "(null)") else len(machine.expand_hostlist(f"c[{kept}]"))
    return fields["NodeName"], int(fields["CPUTot"]) - kept


def not_whole(held, cpus):
    """The line for a job that holds only part of some of its nodes, or
    None."""
    partial = [f"{n} ({held[n]} of {cpus[n]} CPUs)" for n in held if n in cpus and held[n] < cpus[n]]
    if not partial:
        return None
    return (f"the job holds only part of {', '.join(partial)}, and the fleet measures whole nodes: allocate them "
            "whole (sbatch or salloc --exclusive; salloc and srun do not read the script's #SBATCH lines)")


def job_folder(results, job, restarts):
    """The folder of one attempt of the job: RESULTS/<job id>, and
    RESULTS/<job id>-restart<k> for the k-th attempt after a requeue."""
    return os.path.join(results, job if not restarts else f"{job}-restart{restarts}")


def requeue_line(results, job, restarts, nodes):
    """What a requeued job says of its earlier attempt: its folder, and the
    nodes that left no status there (their runs did not end)."""
    earlier = job_folder(results, job, restarts - 1)
    missing = [n for n in nodes if not os.path.exists(os.path.join(earlier, f"{n}.status"))]
    return (f"job {job} was requeued ({words.plural(restarts, 'time')}: a node failed, or it was requeued by "
            f"hand): the attempt before this one ended early, in {earlier}"
            + (f" (no run ended on {', '.join(missing)})" if missing else ""))


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return None
    return lines[-1] if lines else None


def status_of(folder, node):
    try:
        with open(os.path.join(folder, f"{node}.status")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def account(folder, held):
    """Each node's result and what keeps it from counting: ({node: its
    result} of those that gave one, [lines]), one line for each node whose
    result is missing, incomplete or narrower than the job holds there."""
    found, lines = {}, []
    for node, cpus in held.items():
        log = os.path.join(folder, f"{node}.log")
        status = status_of(folder, node)
        path = os.path.join(folder, f"{node}.json")
        if status is None:
            lines.append(f"{node} gave no result: its run did not end (the node was lost, or the job's time ran "
                         f"out); its output: {log}")
            continue
        if not os.path.exists(path):
            said = last_line(log)
            lines.append(f"{node} gave no result: its run ended with status {status}"
                         + (f" ({said})" if said else "") + f"; its output: {log}")
            continue
        try:
            doc = result.load(path)
        except ValueError as e:
            lines.append(f"{node} gave no result: {e}")
            continue
        found[node] = doc
        if status != 0:
            failed = result.failures(doc)
            lines.append(f"{node}'s run ended with status {status}" + (f" ({'; '.join(failed)})" if failed else "")
                         + f"; what it measured is in the table; its report: {log}")
        team = result.team_of(doc, "default")
        if team is None or result.team_of(doc, 1) is None:
            lines.append(f"{node}'s result lacks the " + ("default team" if team is None else "one-thread run")
                         + f"; its report: {log}")
        elif team["threads"] < cpus and not extra_tasks(folder, node):
            lines.append(f"{node} was measured on {team['threads']} of the {cpus} CPUs the job holds there: its "
                         "step was narrowed (an --cpus-per-task, or SRUN_CPUS_PER_TASK, reached it); run the "
                         "fleet's step with srun --whole and no --cpus-per-task, as this script does")
        if extra_tasks(folder, node):
            lines.append(f"{node} ran {1 + len(extra_tasks(folder, node))} tasks of the fleet's step, which asks "
                         "for one a node: the allocation's task count reached it (an --ntasks-per-node or "
                         "--ntasks of the job's); the tasks past the first measured nothing")
    return found, lines


def extra_tasks(folder, node):
    """The marks the step's tasks past a node's first left there."""
    try:
        return sorted(n for n in os.listdir(folder) if n.startswith(f".{node}.task-"))
    except OSError:
        return []


def fail(line):
    print(f"slurm-fleet: {line}", file=sys.stderr)
    return 2


def main(argv, environ):
    if environ.get("SLURM_STEP_ID") is not None and environ.get("SLURM_PROCID", "0") != "0":
        return 2  # The first task of the step says why; the others need not.
    if argv and argv[0] in ("-h", "--help"):
        print(HELP)
        return 0
    if not argv or argv[0].startswith("-"):
        return fail(USAGE)
    results, options = argv[0], argv[1:]
    why = refusal(environ, options)
    if why:
        return fail(why)
    try:
        held = held_cpus(environ)
        shown = subprocess.run(["scontrol", "show", "node", "-o", environ["SLURM_JOB_NODELIST"]],
                               capture_output=True, text=True, check=True).stdout
        cpus = dict(node_cpus(line) for line in shown.splitlines() if line.startswith("NodeName="))
    except (ValueError, KeyError, OSError, subprocess.CalledProcessError) as e:
        return fail(f"cannot read the allocation: {e}")
    partial = not_whole(held, cpus)
    if partial:
        return fail(partial)
    job, restarts = job_label(environ), int(environ.get("SLURM_RESTART_COUNT") or 0)
    folder = job_folder(os.path.abspath(results), job, restarts)
    try:
        os.makedirs(folder)
        output.write_whole(os.path.join(folder, "nodes"), "\n".join(held) + "\n")
    except FileExistsError:
        return fail(f"{folder} already exists (an earlier job of that id?): give another RESULTS folder")
    except (OSError, output.Unwritable) as e:
        return fail(f"{results} cannot be written ({getattr(e, 'strerror', None) or e}): give a RESULTS folder "
                    "the job's user can write, on a file system every node shares")
    print(f"slurm-fleet: job {job} on {', '.join(held)}: results in {folder}", flush=True)

    # One task a node; --whole gives each step all the CPUs the job holds on
    # its node, and without a --cpus-per-task or task count of the job's the
    # task keeps them all: the harness counts the CPUs its affinity mask
    # allows. A task past a node's first (should a task count still reach
    # the step) marks itself and measures nothing, so that no two tasks
    # write one file.
    step_env = {k: v for k, v in environ.items() if k not in NARROWING + TASK_COUNTS}
    subprocess.run(["srun", "--whole", f"--nodes={len(held)}", f"--ntasks={len(held)}", "--ntasks-per-node=1",
                    "--kill-on-bad-exit=0",
                    "bash", "-c", 'if [ "${SLURM_LOCALID:-0}" != 0 ]; then '
                                  ': >"$1/.$SLURMD_NODENAME.task-$SLURM_LOCALID"; exit 0; fi; '
                                  '"$0" --no-build --json "$1/$SLURMD_NODENAME.json" "${@:2}" '
                                  '>"$1/$SLURMD_NODENAME.log" 2>&1; '
                                  'echo $? >"$1/.$SLURMD_NODENAME.status" && '
                                  'mv "$1/.$SLURMD_NODENAME.status" "$1/$SLURMD_NODENAME.status"',
                    RUN, folder, *options], env=step_env, stdin=subprocess.DEVNULL)

    found, lines = account(folder, held)
    if restarts:
        lines.insert(0, requeue_line(os.path.abspath(results), job, restarts, list(held)))
    lines[:0] = build_lines(found)
    if not found:
        lines.append("no node gave a result: no fleet to make")
        for line in lines:
            print(f"slurm-fleet: {line}", file=sys.stderr)
        return 2
    name = environ.get("SLURM_JOB_NAME")
    judged = fleet.outcome(list(found.values()), list(found), [os.path.join(folder, f"{n}.json") for n in found],
                           "either", subject=f"Slurm job {job}" + (f" ({name})" if name else ""),
                           preface=[f"Nodes asked for: {', '.join(held)} ({len(held)}); results from: "
                                    f"{', '.join(found)} ({len(found)})."])
    if judged["judged"]:
        lines += [f"{node} not judged: {why}" for node, why in judged["unjudged"].items()]
    else:
        lines.append(fleet.NOTHING_JUDGED)
    text = "\n".join(judged["lines"] + [f"slurm-fleet: {line}" for line in lines]) + "\n"
    try:
        output.write_whole(os.path.join(folder, "fleet.md"), text)
    except output.Unwritable as e:
        return fail(str(e))
    output.emit(text + f"wrote {os.path.join(folder, 'fleet.md')}\n")
    # A line of its own makes the job no pass, whatever the fleet judged.
    return 2 if lines else judged["status"]


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:], os.environ))
    except BrokenPipeError:
        output.reader_gone()
        sys.exit(0)
