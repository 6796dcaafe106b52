"""A checkout with the harness and stand-ins for what it runs, built as
harness/run.py --no-build finds them: small scripts that answer as the
probes and parsum64 do, in milliseconds, so that the command line's paths
(a hung program, the sweep) run in seconds."""

import os
import shutil
import stat
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TOTAL = "-5340232226128654848"

PROBE = f"""#!{sys.executable}
import os, sys
team = os.environ.get("OMP_NUM_THREADS", "2")
args = sys.argv[1:]
if not args:
    print("avx2")
elif args == ["--clock"]:
    print("scalar 0.25000")
elif args[0] == "--characterise":
    import time
    here = os.path.dirname(os.path.abspath(__file__))
    time.sleep(float(open(os.path.join(here, "characterise_s")).read()))
    print("scalar 0.25000\\n1 0.25000\\n4 0.08500\\n8 0.08400\\n15 0.08300")
else:
    print(f"{{120 // int(team)}} avx2 {{team}}")
"""

FORMATION = f"""#!{sys.executable}
import os
print(f"1 {{os.environ.get('OMP_NUM_THREADS', '2')}}")
"""

CONTEXT = f"""#!{sys.executable}
print("variant avx2\\nadditions_per_run 20000000000\\ntotal {TOTAL}")
"""

# parsum64: its calls counted in a file beside it; from call HANG_FROM on it
# hangs (0: never); where WANDER, its times never settle.
PARSUM = f"""#!{sys.executable}
import os, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls"), "a+") as f:
    f.seek(0)
    calls = len(f.read()) + 1
    f.write("x")
hang_from = int(open(os.path.join(here, "hang_from")).read())
if hang_from and calls >= hang_from:
    time.sleep(60)
# A wandering machine: each run 1, 2 or 3 times as long as the last but one.
wander = 1 + calls % 3 if open(os.path.join(here, "wander")).read() == "1" else 1
print("{TOTAL} " + str(wander * 130 // int(os.environ.get("OMP_NUM_THREADS", "2"))))
"""


# A program built for instructions this CPU lacks: the kernel kills it with
# SIGILL before it prints anything.
ILLEGAL = f"""#!{sys.executable}
import os, signal
os.kill(os.getpid(), signal.SIGILL)
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def make(folder, hang_from=0, characterise_s=0, wander=False, illegal=False):
    """The tree under folder, its probe taking characterise_s to
    characterise a width, its parsum64's times wandering where wander, and
    where illegal, a reference -O3 -march=native that dies of SIGILL;
    returns the path of its run.py."""
    shutil.copytree(os.path.join(ROOT, "harness"), os.path.join(folder, "harness"),
                    ignore=shutil.ignore_patterns("probes", "results", "__pycache__"))
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), folder)
    build = os.path.join(folder, "build")
    write(os.path.join(build, "harness", "peak_add_probe"), PROBE)
    write(os.path.join(build, "harness", "team_formation"), FORMATION)
    write(os.path.join(build, "harness", "characterise_s"), str(characterise_s))
    write(os.path.join(build, "harness", "chosen_variant"), CONTEXT)
    write(os.path.join(build, "parsum64", "parsum64"), PARSUM)
    write(os.path.join(build, "parsum64", "hang_from"), str(hang_from))
    write(os.path.join(build, "parsum64", "wander"), "1" if wander else "0")
    if illegal:
        write(os.path.join(build, "harness", "reference_native"), ILLEGAL)
    return os.path.join(folder, "harness", "run.py")
