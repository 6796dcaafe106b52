"""What the harness writes, written whole or not at all: a file replaced in
one step, so that a full disk or a killed run never leaves half of it, and
standard output that says so when it cannot take the report, except to a
reader that has stopped reading (head), which is no failure."""

import os
import sys
import tempfile


class Unwritable(Exception):
    """Output that could not be written: the message says which and why."""


def write_whole(path, text):
    """Writes text to path whole: through a file beside it, renamed over
    it, where path is a regular file or none yet; straight to it where it is
    something else (a device, a pipe). Unwritable where it cannot be."""
    try:
        if os.path.exists(path) and not os.path.isfile(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return
        folder = os.path.dirname(os.path.abspath(path))
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".parsum-", suffix=".tmp")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            # As open() would have made it: the umask's mode, not mkstemp's 0600.
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
    except OSError as e:
        raise Unwritable(f"{path} cannot be written ({e.strerror or e})") from e


def reader_gone():
    """After a reader closed standard output's pipe: nothing more reaches
    it, and the descriptor goes to /dev/null so that the flush at exit does
    not fail again."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def emit(text):
    """Prints text to standard output whole, or raises Unwritable before
    printing any of it where the output's encoding cannot show it. A reader
    that closed the pipe is its quiet end, not a failure."""
    encoding = sys.stdout.encoding or "utf-8"
    try:
        text.encode(encoding)
    except UnicodeEncodeError as e:
        raise Unwritable(f"standard output takes {encoding}, which cannot show this report ({e.object[e.start]!a}"
                         " among others): set PYTHONIOENCODING=utf-8, or a UTF-8 locale") from e
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        reader_gone()
    except OSError as e:
        raise Unwritable(f"standard output cannot be written ({e.strerror or e})") from e
