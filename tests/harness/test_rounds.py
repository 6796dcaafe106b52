"""The order of the steps within a round."""

import pytest

import rounds


@pytest.mark.parametrize("n", [3, 4, 7, 10])
def test_no_step_always_follows_the_same_one_nor_always_runs_first(n):
    steps = list(range(n))
    orders = [rounds.round_order(steps, r) for r in range(1, 2 * n + 1)]
    assert all(sorted(o) == steps for o in orders)
    for step in steps:
        before = {o[o.index(step) - 1] for o in orders if o.index(step) > 0}
        assert len(before) >= 2, (step, orders)
    assert {o[0] for o in orders} == set(steps)
    assert {o[-1] for o in orders} == set(steps)


def test_the_first_round_runs_in_the_order_given():
    assert rounds.round_order(["a", "b", "c"], 1) == ["a", "b", "c"]


def test_the_default_team_settles_within_its_share_of_the_budget(monkeypatch):
    # Until its figures settle the default team may take half the budget,
    # one thread what is left of the whole.
    import argparse

    import run

    asked = []

    def measure(root, names, probes, count, threads, progress, additions, hung_s):
        asked.append((threads, count))
        return {"team": threads or "default", "limit": {"best_width": "avx2"}, "programs": {}}

    monkeypatch.setattr(run.rounds, "measure", measure)
    monkeypatch.setattr(run.time, "monotonic", lambda: 1000.0)
    args = argparse.Namespace(rounds=None, max_rounds=60, budget=300, sweep=False, sweep_rounds=3,
                              hang_after=600)
    run.measure_all(args, ["parsum64"], [(64, "avx2", None)], 10)
    assert [(threads, count.deadline) for threads, count in asked] == [(None, 1150.0), (1, 1300.0)]
