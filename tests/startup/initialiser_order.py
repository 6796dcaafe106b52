#!/usr/bin/env python3
"""Checks the order in which a linked program's start-up runs its
initialisers: among those defined in the program's own object files, the
standard streams' set-up (POSIX builds only) comes first, then
take_start_time, then every other one.

    initialiser_order.py [--objdump OBJDUMP] [--nm NM] [--streams] PROGRAM OBJECT_DIR...

--streams says the build sets up the standard streams itself (every POSIX
build): its initialiser must then be there, and first.

OBJDUMP and NM are the toolchain's (the host's by default). The program's
own object files are every *.o and *.obj below the OBJECT_DIRs.

ELF programs run .preinit_array, then .init_array, in order. PE programs
built by mingw-w64 run the __CTOR_LIST__ table backwards, from its last entry
to its first.
"""

import argparse
import pathlib
import re
import subprocess
import sys

START_TIME = "_Z15take_start_timev"
STREAMS = "set_up_standard_streams"


TOOLS = {"objdump": "objdump", "nm": "nm"}


def tool(name, *args):
    return subprocess.run([TOOLS[name], *args], check=True, capture_output=True, text=True).stdout


def pointer_size(program):
    formats = re.findall(r"file format (\S+)", tool("objdump", "-f", program))
    return 8 if any("64" in f for f in formats) else 4


def function_symbols(path, defined_only=False):
    """(address, name) of every function symbol in path, names as the
    language has them: PE on i386 puts an underscore before every name."""
    args = ["--defined-only"] if defined_only else []
    strip = re.search(r"file format pei?-i386", tool("objdump", "-f", path)) is not None
    found = []
    for line in tool("nm", *args, path).splitlines():
        fields = line.split()
        # Section symbols (".text.startup") name no function.
        if len(fields) == 3 and fields[1] in "Tt" and not fields[2].startswith("."):
            name = fields[2][1:] if strip and fields[2].startswith("_") else fields[2]
            found.append((int(fields[0], 16), name))
    return found


def memory(program, start, stop):
    """The bytes of the loaded image from start to stop."""
    dump = tool("objdump", "-s", f"--start-address={start:#x}", f"--stop-address={stop:#x}", program)
    data = bytearray()
    for line in dump.splitlines():
        match = re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if match:
            data += bytes.fromhex(match.group(2).replace(" ", ""))
    return bytes(data)


def words(data, size):
    return [int.from_bytes(data[i:i + size], "little") for i in range(0, len(data) - size + 1, size)]


def sections(program):
    """Name -> (address, size) of the program's sections."""
    found = {}
    for line in tool("objdump", "-h", program).splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0].isdigit():
            found[fields[1]] = (int(fields[3], 16), int(fields[2], 16))
    return found


def initialisers(program):
    """The addresses of the program's initialisers, in the order they run."""
    size = pointer_size(program)
    table = sections(program)
    if ".init_array" in table:
        order = []
        for name in (".preinit_array", ".init_array"):
            if name in table:
                address, length = table[name]
                order += words(memory(program, address, address + length), size)
        return order
    symbols = {fields[2]: int(fields[0], 16) for fields in
               (line.split() for line in tool("nm", program).splitlines()) if len(fields) == 3}
    start = symbols.get("__CTOR_LIST__", symbols.get("___CTOR_LIST__"))
    entries = words(memory(program, start, start + 4096), size)
    table = []
    for entry in entries[1:]:  # the first holds -1 (the count, unknown)
        if entry == 0:
            break
        table.append(entry)
    return list(reversed(table))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--streams", action="store_true",
                        help="the build sets up the standard streams: that initialiser must come first")
    parser.add_argument("program")
    parser.add_argument("object_dirs", nargs="+")
    args = parser.parse_args()
    TOOLS.update(objdump=args.objdump, nm=args.nm)

    ours = set()
    for directory in args.object_dirs:
        for path in pathlib.Path(directory).rglob("*"):
            if path.suffix in (".o", ".obj"):
                ours.update(name for _, name in function_symbols(str(path), defined_only=True))
    names = dict(function_symbols(args.program))
    order = [names.get(address, hex(address)) for address in initialisers(args.program)]
    own = [name for name in order if name in ours]
    streams = [name for name in own if STREAMS in name]
    expected = streams[:1] + [START_TIME] if args.streams else [START_TIME]
    if own[:len(expected)] != expected or own.count(START_TIME) != 1 or (args.streams and len(streams) != 1) \
            or (not args.streams and streams):
        print(f"{args.program}: the program's own initialisers run in this order:", file=sys.stderr)
        for name in own:
            print(f"  {name}", file=sys.stderr)
        wanted = ([STREAMS] if args.streams else []) + [START_TIME]
        print(f"expected {' then '.join(wanted)} first, each once", file=sys.stderr)
        return 1
    print(f"{args.program}: {' then '.join(own)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
