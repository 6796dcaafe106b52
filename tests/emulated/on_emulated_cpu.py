#!/usr/bin/env python3
"""Runs a linked x86 program on a CPU that qemu-user emulates, one without
the wider instructions of the machine that builds it, and checks both the
block sum it chooses there and the exact line it prints:

    on_emulated_cpu.py --qemu QEMU --cpu MODEL --variant NAME VARIANT_REPORT PROGRAM

VARIANT_REPORT prints the context the programs were built with, a "name
value" line each: among them the block sum the kernel chooses (variant) and
the total every run prints (total).
A choice that tests the wrong feature bit runs an instruction the CPU lacks:
qemu then ends the program with SIGILL, and the line never comes.
"""

import argparse
import re
import subprocess
import sys

def run(qemu, cpu, program):
    # qemu names on standard error the host features its translator cannot
    # give the model; only the program's own output is judged.
    return subprocess.run([qemu, "-cpu", cpu, program], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=600)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--cpu", required=True)
    parser.add_argument("--variant", required=True)
    parser.add_argument("variant_report")
    parser.add_argument("program")
    args = parser.parse_args(argv)
    faults = []
    report = run(args.qemu, args.cpu, args.variant_report)
    context = dict(entry.partition(" ")[::2] for entry in report.stdout.decode(errors="replace").splitlines())
    if report.returncode != 0 or context.get("variant") != args.variant:
        faults.append(f"chose {report.stdout!r} (exit status {report.returncode}), not {args.variant!r}")
    total = context.get("total", "no total")
    line = run(args.qemu, args.cpu, args.program)
    if line.returncode != 0 or not re.fullmatch(rf"{re.escape(total)} -?[0-9]+\n".encode(), line.stdout):
        faults.append(f"printed {line.stdout!r} (exit status {line.returncode})")
    for fault in faults:
        print(f"{args.cpu}: {fault}")
    if not faults:
        print(f"{args.cpu}: {args.variant}, {line.stdout.decode().strip()}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
