#!/usr/bin/env bash
# The harness once on every node of a Slurm allocation, each run over every
# CPU the job holds there, then the fleet table of them all:
#
#   sbatch --nodes=16 --exclusive harness/slurm-fleet.sh RESULTS [--rounds 9 ...]
#   salloc --nodes=16 --exclusive harness/slurm-fleet.sh RESULTS [...]
#
# Submit it from the checkout's root (or with sbatch --chdir=CHECKOUT), on a
# file system the nodes share, with the programs built there once
# (harness/run.py --rounds 1); the nodes run what is built. Options after
# RESULTS go to each node's harness/run.py. Everything goes to the job's own
# folder, RESULTS/<job id>: each node's <node>.json, its report and progress
# in <node>.log, and at the end fleet.md, which names the job and its nodes.
#
# Exit status: 0 where every node gave a complete result over all of its
# CPUs and was judged, in every team, among 3 nodes or more of its kind and
# build, and none was flagged; 1 where one lies far from the nodes like it,
# was disturbed and is to be measured again, or ran under a CPU quota that
# held it back (the FAIL lines name it); 2 where a node gave no result or an
# incomplete or narrowed one, the nodes ran different builds, a node was not
# judged (the only one of its size), the job was requeued, or it cannot run
# as asked (a line says which node and why). A task of an array job files
# its results as RESULTS/<array job>_<task>. harness/slurm-fleet.sh --help
# says the same in short.
#SBATCH --job-name=parsum-fleet
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
# A requeued job's log keeps the attempt before it.
#SBATCH --open-mode=append
set -u

# sbatch runs a copy of this script from its spool: the checkout is then the
# job's working folder (where it was submitted, or sbatch --chdir).
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -f $root/harness/slurm_fleet.py ]] || root=$PWD
if [[ ! -f $root/harness/slurm_fleet.py ]]; then
  echo "slurm-fleet: $root holds no harness/slurm_fleet.py: submit the job from the checkout's root, or with sbatch --chdir=CHECKOUT" >&2
  exit 2
fi
exec python3 "$root/harness/slurm_fleet.py" "$@"
