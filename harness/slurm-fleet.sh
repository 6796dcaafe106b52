#!/usr/bin/env bash
# The harness once on every node of a Slurm allocation, each run over all of
# its node's CPUs, then the fleet table of them all:
#
#   sbatch --nodes=16 --exclusive harness/slurm-fleet.sh RESULTS [--rounds 9 ...]
#
# Submit it from the checkout's root, on a file system the nodes share, with
# the programs built there once (harness/run.py --rounds 1); the nodes run
# what is built. Options after RESULTS go to each node's harness/run.py.
# Each node writes RESULTS/<node>.json, its report and progress to
# RESULTS/<node>.log; the fleet table goes to the job's output and to
# RESULTS/fleet.md.
#
# Exit status: 0 where no node was flagged; 1 where one lies far from the
# nodes like it or was disturbed and is to be measured again (the FAIL lines
# name them); 2 where a node gave no result, or the fleet cannot be made.
#SBATCH --job-name=parsum-fleet
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
set -uo pipefail

fail() {
  echo "slurm-fleet: $*" >&2
  exit 2
}

[[ -n ${SLURM_JOB_ID:-} ]] || fail "not inside a Slurm allocation: submit it with sbatch (or run it in salloc)"
(($# >= 1)) || fail "usage: sbatch --nodes=N --exclusive harness/slurm-fleet.sh RESULTS [run.py options]"
out=$1
shift

# sbatch runs a copy of this script from its spool: the checkout is where
# the job was submitted, unless the script runs from the checkout itself.
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -f $root/harness/run.py ]] || root=${SLURM_SUBMIT_DIR:-$PWD}
[[ -f $root/harness/run.py ]] || fail "$root holds no harness/run.py: submit the job from the checkout's root"
mkdir -p "$out" || fail "$out cannot be made"
out=$(cd "$out" && pwd)

mapfile -t nodes < <(scontrol show hostnames "$SLURM_JOB_NODELIST")
for node in "${nodes[@]}"; do
  rm -f "$out/$node.json" "$out/$node.status"
done

# One task a node, and --whole gives each step all the CPUs the job holds on
# its node: a plain step gets one CPU a task, and the harness, which counts
# the CPUs its affinity mask allows, would measure a team of one.
srun --whole --ntasks-per-node=1 --kill-on-bad-exit=0 bash -c '
  "$0" --no-build --json "$1/$SLURMD_NODENAME.json" "${@:2}" >"$1/$SLURMD_NODENAME.log" 2>&1
  echo $? >"$1/$SLURMD_NODENAME.status"' "$root/harness/run.py" "$out" "$@"

status=0
found=()
for node in "${nodes[@]}"; do
  if [[ -f $out/$node.json ]]; then
    found+=("$out/$node.json")
  else
    echo "slurm-fleet: $node gave no result (its output: $out/$node.log)" >&2
    status=2
  fi
  ran=$(cat "$out/$node.status" 2>/dev/null || echo "unknown")
  if [[ $ran != 0 && -f $out/$node.json ]]; then
    echo "slurm-fleet: $node's run ended with status $ran (its report: $out/$node.log)" >&2
  fi
done
((${#found[@]} >= 2)) || fail "fewer than two results, no fleet to make"

"$root/harness/run.py" fleet --fail-on either --markdown "$out/fleet.md" "${found[@]}"
judged=$?
((judged > status)) && status=$judged
exit "$status"
