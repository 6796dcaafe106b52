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
