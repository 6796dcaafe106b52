"""One status line, updated in place while the harness runs: on a terminal
only, so that logs and redirected tables stay clean."""

import sys
import time


class Progress:
    def __init__(self, total_steps, stream=None, clock=time.monotonic):
        self.stream = sys.stdout if stream is None else stream
        self.shown = self.stream.isatty()
        self.total = total_steps
        self.done = 0
        self.clock = clock
        self.started = clock()

    def step(self, label, last_ms):
        """One run done: label says which (round k of N, program)."""
        self.done += 1
        if not self.shown:
            return
        elapsed = self.clock() - self.started
        left = elapsed / self.done * (self.total - self.done)
        line = f"{label}: {last_ms} ms · about {left:.0f} s left"
        self.stream.write("\r\x1b[K" + line)
        self.stream.flush()

    def finish(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
