#!/usr/bin/env python3
"""The fleet of one Slurm job: the harness once on every node of the
allocation, each run over every CPU the job holds there, then the fleet of
them all, everything in a folder of the job's own, RESULTS/<job id>. It
runs where the job's script runs (harness/slurm-fleet.sh starts it), and
asks Slurm itself what the job holds rather than trusting how it was
submitted.

Its exit status: 0 where every node gave a complete result over all of its
CPUs, at least one kind of 3 machines or more was judged, and none was
flagged; 1 where every node was measured and judged but one lies far from
those like it or was disturbed (the FAIL lines name it); 2 where that cannot
be said: a node gave no result, or an incomplete one, or was measured on
fewer CPUs than the job holds there, nothing could be judged, the job was
requeued, or the job cannot run as asked (one line each says which and
why)."""

import os
import subprocess
import sys

import fleet
import machine
import output
import result
import samples

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run.py")
USAGE = "usage: sbatch --nodes=N --exclusive harness/slurm-fleet.sh RESULTS [run.py options]"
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


def refusal(environ, options):
    """Why the job cannot run as asked before anything is measured, or None."""
    if "SLURM_JOB_ID" not in environ:
        return "not inside a Slurm allocation: submit it with sbatch (or run it in salloc --exclusive)"
    if "SLURM_STEP_ID" in environ:
        return ("run as a job step (srun), once a task: submit it with sbatch, or run it in salloc, and it "
                "starts its own step on every node")
    for option in options:
        name = option.split("=", 1)[0]
        if name in OWN_OPTIONS:
            return f"{name} is not for a fleet: {OWN_OPTIONS[name]}"
    return None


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
    return (f"job {job} was requeued ({samples.plural(restarts, 'time')}: a node failed, or it was requeued by "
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
            failed = [w.removeprefix("FAIL: ") for w in doc["warnings"] if w.startswith("FAIL")]
            lines.append(f"{node}'s run ended with status {status}" + (f" ({'; '.join(failed)})" if failed else "")
                         + f"; what it measured is in the table; its report: {log}")
        team = result.team_of(doc, "default")
        if team is None or result.team_of(doc, 1) is None:
            lines.append(f"{node}'s result lacks the " + ("default team" if team is None else "one-thread run")
                         + f"; its report: {log}")
        elif team["threads"] < cpus:
            lines.append(f"{node} was measured on {team['threads']} of the {cpus} CPUs the job holds there: its "
                         "step was narrowed (an --cpus-per-task, or SRUN_CPUS_PER_TASK, reached it); run the "
                         "fleet's step with srun --whole and no --cpus-per-task, as this script does")
    return found, lines


def fleet_text(job, name, asked, found, judged, lines):
    """fleet.md: the job, the nodes asked for and those that gave a result,
    the fleet's tables, and what kept the job from a clean pass."""
    heading, *rest = judged["lines"]
    return "\n".join([f"{heading} of Slurm job {job}" + (f" ({name})" if name else ""), "",
                      f"Nodes asked for: {', '.join(asked)} ({len(asked)}); results from: "
                      f"{', '.join(found) or 'none'} ({len(found)})."] + rest + lines) + "\n"


def fail(line):
    print(f"slurm-fleet: {line}", file=sys.stderr)
    return 2


def main(argv, environ):
    if environ.get("SLURM_STEP_ID") is not None and environ.get("SLURM_PROCID", "0") != "0":
        return 2  # The first task of the step says why; the others need not.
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
    job, restarts = environ["SLURM_JOB_ID"], int(environ.get("SLURM_RESTART_COUNT") or 0)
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
    # its node, and without a --cpus-per-task of the job's the task keeps
    # them all: the harness counts the CPUs its affinity mask allows.
    step_env = {k: v for k, v in environ.items() if k not in NARROWING}
    subprocess.run(["srun", "--whole", f"--nodes={len(held)}", "--ntasks-per-node=1", "--kill-on-bad-exit=0",
                    "bash", "-c", '"$0" --no-build --json "$1/$SLURMD_NODENAME.json" "${@:2}" '
                                  '>"$1/$SLURMD_NODENAME.log" 2>&1; '
                                  'echo $? >"$1/.$SLURMD_NODENAME.status" && '
                                  'mv "$1/.$SLURMD_NODENAME.status" "$1/$SLURMD_NODENAME.status"',
                    RUN, folder, *options], env=step_env, stdin=subprocess.DEVNULL)

    found, lines = account(folder, held)
    if restarts:
        lines.insert(0, requeue_line(os.path.abspath(results), job, restarts, list(held)))
    judged = fleet.judged_fleet(list(found.values()), list(found)) if found else None
    if found and not judged["judged"]:
        lines.append(f"nothing judged: no kind of machine had 3 nodes or more among {', '.join(found)}, so this "
                     "is not a pass")
    if not found:
        lines.append("no node gave a result: no fleet to make")
    flagged = fleet.gate_lines(judged["outliers"], judged["disturbed"], "either") if judged else []
    said = [f"slurm-fleet: {line}" for line in lines]
    status = 2 if lines else 1 if flagged else 0
    if judged:
        text = fleet_text(job, environ.get("SLURM_JOB_NAME"), list(held), list(found), judged, said + flagged)
        try:
            output.write_whole(os.path.join(folder, "fleet.md"), text)
        except output.Unwritable as e:
            return fail(str(e))
        output.emit(text + f"wrote {os.path.join(folder, 'fleet.md')}\n")
    for line in said:
        print(line, file=sys.stderr)
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:], os.environ))
    except BrokenPipeError:
        output.reader_gone()
        sys.exit(0)
