"""Progress on standard error, so that the tables on standard output stay
clean: on a terminal one status line, updated in place; elsewhere (a batch
job's log, 2> log) one plain line per round."""

import sys
import time


def step_weight(threads, processors):
    """What one run on a team of threads costs, relative to a run on one
    thread: the work divides among the team, up to the processors."""
    team = processors if threads is None else threads
    return 1 / max(1, min(team, processors))


class Progress:
    """total_weight is the sum of the weights of every step to come, each
    step_weight of its team: the estimate then holds from the first step to
    the last, the slow one-thread and small-team steps counted from the start."""

    def __init__(self, total_weight, stream=None, clock=time.monotonic):
        self.stream = sys.stderr if stream is None else stream
        self.shown = self.stream.isatty()
        self.total = total_weight
        self.done = 0.0
        self.clock = clock
        self.started = clock()

    def left(self):
        """Seconds still to go, from the pace so far."""
        if self.done <= 0 or self.done > self.total * (1 + 1e-9):
            # Beyond the rounds counted at the start (rounds until the
            # figures settle): no pace tells how many more.
            return None
        return (self.clock() - self.started) / self.done * max(0.0, self.total - self.done)

    def step(self, label, last_ms, weight=1.0):
        """One run done: label says which (round k of N, program)."""
        self.done += weight
        if not self.shown:
            return
        left = self.left()
        line = f"{label}: {last_ms} ms" + (f" · about {left:.0f} s left" if left is not None else "")
        self.stream.write("\r\x1b[K" + line)
        self.stream.flush()

    def round_done(self, label, waiting=None):
        """A round done: off a terminal, one line that says so, and what the
        rounds wait for where they go on until their figures settle."""
        if self.shown:
            if waiting:
                self.stream.write("\r\x1b[K" + f"{label}: {waiting}")
                self.stream.flush()
            return
        left = self.left()
        self.stream.write(f"{label} done" + (f", about {left:.0f} s left" if left is not None else "")
                          + (f"; {waiting}" if waiting else "") + "\n")
        self.stream.flush()

    def finish(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
