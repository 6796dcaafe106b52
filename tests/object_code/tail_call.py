#!/usr/bin/env python3
"""Checks that the program's own thread creation hands each call on to the
C library's as a tail call: it jumps there, with the stack as it came in,
instead of calling it. A frame of its own would make the thread that forms
the team go deeper than the C library's alone, and a team on a stack that
just holds it would then fail in the program only. (While a placed team
forms, it jumps to a helper of its own that makes the call and then moves
the new thread; the program and its twin without the team bound share it.)

    tail_call.py [--objdump OBJDUMP] PROGRAM [FUNCTION]

FUNCTION is pthread_create (the default) or, in a Windows program,
__wrap_pthread_create. Exits 1, naming the fault, if the function calls
anything but a leaf helper that returns before the jump (i386's thunk that
reads its own address, 64-bit ARM's atomics), returns, or never jumps on,
through a register or to the real one linked in.
"""

import argparse
import re
import subprocess
import sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*?)\s*$")
# The leaf helpers a call may reach and return from before the jump: the
# i386 thunk that reads its own address, and 64-bit ARM's atomics out of line.
THUNK = re.compile(r"<(__x86\.get_pc_thunk\.[a-z]+|__aarch64_(ldadd|cas|swp|ldset|ldclr|ldeor)[0-9]+_[a-z_]+)>")
# The real one where it is linked in (winpthreads in a Windows program).
REAL = re.compile(r"<_?pthread_create>")


def body(disassembly, name):
    """The instructions of the function named, as (mnemonic, operands)."""
    found, lines = False, []
    for line in disassembly.splitlines():
        header = FUNCTION.match(line)
        if header:
            if found:
                break
            found = header.group(1) in (name, "_" + name)
            continue
        instruction = INSTRUCTION.match(line) if found else None
        if instruction:
            lines.append((instruction.group(1), instruction.group(2)))
    return lines if found else None


def faults(instructions):
    """What keeps the function from being a tail call."""
    found = []
    for mnemonic, rest in instructions:
        if mnemonic.startswith("call") and not THUNK.search(rest):
            found.append("calls: " + mnemonic + " " + rest)
        elif mnemonic in ("bl", "blr") and not THUNK.search(rest):
            found.append("calls: " + mnemonic + " " + rest)
        elif mnemonic.startswith("ret"):
            found.append("returns: " + mnemonic)
    jumps_on = any(
        (m.startswith("jmp") and (rest.startswith("*") or REAL.search(rest))) or m == "br" for m, rest in instructions
    )
    if not jumps_on:
        found.append("never jumps on to the C library's")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("program")
    parser.add_argument("function", nargs="?", default="pthread_create")
    args = parser.parse_args()
    disassembly = subprocess.run(
        [args.objdump, "-d", "--no-show-raw-insn", args.program], check=True, capture_output=True, text=True
    ).stdout
    instructions = body(disassembly, args.function)
    if instructions is None:
        print(f"{args.program}: no function {args.function}")
        return 1
    found = faults(instructions)
    for fault in found:
        print(f"{args.program}: {args.function} {fault}")
    if not found:
        print(f"{args.program}: {args.function} is a tail call ({len(instructions)} instructions)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
