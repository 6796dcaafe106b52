"""The progress line's estimate: steady from the start when the steps to
come are slower than the ones done."""

import io

import pytest

from progress import Progress, step_weight


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("threads, processors, weight", [
    (None, 8, 1 / 8), (1, 8, 1.0), (4, 8, 0.25), (16, 8, 1 / 8), (2, 1, 1.0)])
def test_a_step_costs_its_share_of_the_team(threads, processors, weight):
    assert step_weight(threads, processors) == weight


def test_the_estimate_holds_when_slow_steps_come_last():
    # 4 processors: 4 steps on the full team take 1 s each, then 4 on one
    # thread take 4 s each; 20 s in all.
    now = [0.0]
    plan = [(None, 1.0)] * 4 + [(1, 4.0)] * 4
    total = sum(step_weight(t, 4) for t, _ in plan)
    progress = Progress(total, stream=Terminal(), clock=lambda: now[0])
    estimates = []
    for threads, seconds in plan:
        now[0] += seconds
        progress.step("x", 1, step_weight(threads, 4))
        estimates.append(now[0] + progress.left())
    assert estimates == pytest.approx([20.0] * 8)


def test_off_a_terminal_each_round_is_one_plain_line():
    # A batch job's log (Slurm, 2> log): no status line, no escapes.
    log = io.StringIO()
    progress = Progress(2, stream=log, clock=lambda: 0.0)
    progress.step("round 1 of 2 · parsum64", 80)
    progress.round_done("round 1 of 2, default team")
    progress.step("round 2 of 2 · parsum64", 81)
    progress.round_done("round 2 of 2, default team")
    progress.finish()
    assert log.getvalue().splitlines() == ["round 1 of 2, default team done, about 0 s left",
                                           "round 2 of 2, default team done, about 0 s left"]


def test_progress_goes_to_standard_error_by_default():
    import sys
    assert Progress(1).stream is sys.stderr
