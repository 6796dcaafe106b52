import os
import platform
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "harness"))

import cluster  # noqa: E402
import programs  # noqa: E402


def cannot_host():
    """Why this machine cannot host the cluster, or None."""
    if os.geteuid() != 0:
        return "the local Slurm cluster runs its daemons as root, and the tests do not run as root"
    missing = sorted({package for command, package in cluster.COMMANDS.items() if shutil.which(command) is None})
    if missing:
        return f"no Slurm here: apt-get install {' '.join(missing)} (scripts/install-test-packages.sh does)"
    return None


@pytest.fixture(scope="session")
def slurm(tmp_path_factory):
    """The running cluster, with the programs and the harness's tools built
    for its nodes to run; stopped, every daemon by its pid file, after the
    last test whatever its outcome."""
    reason = cannot_host()
    if reason:
        pytest.skip(reason)
    names, _ = programs.for_architecture(platform.machine())
    runnable, skipped = programs.build(ROOT, names)
    assert not skipped, f"the nodes would run without {skipped}"
    started = cluster.Cluster(tmp_path_factory.mktemp("slurm"), checkout=ROOT)
    try:
        started.start()
        yield started
    finally:
        started.stop_all()
        assert not cluster.holders(started.folder), "a process of the cluster is still running"
