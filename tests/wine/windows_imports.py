#!/usr/bin/env python3
"""Checks that a Windows program imports only functions that Windows 7
already has, so that it starts there: every DLL and function its import
table names must stand in the list given, whose entries were each checked
against Windows 7 once. A new import fails until it has been checked too.

    windows_imports.py --objdump OBJDUMP --known LIST PROGRAM.exe...

Exits 1, naming each import the list lacks.
"""

import argparse
import re
import subprocess
import sys

DLL = re.compile(r"^\s*DLL Name:\s*(\S+)")
# An import by name: address, hint, name.
ENTRY = re.compile(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)\s*$")


def imports(dump):
    """{(dll, function)} of objdump -p's import tables, DLL names folded to
    lower case as Windows treats them."""
    found, dll = set(), None
    for line in dump.splitlines():
        header = DLL.match(line)
        if header:
            dll = header.group(1).lower()
            continue
        entry = ENTRY.match(line)
        if dll and entry:
            found.add((dll, entry.group(1)))
        elif not line.strip():
            dll = None
    return found


def known(text):
    """{(dll, function)} of the list: "DLL function" a line, # comments."""
    entries = set()
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            dll, function = line.split()
            entries.add((dll.lower(), function))
    return entries


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--known", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args(argv)
    with open(args.known) as f:
        allowed = known(f.read())
    ok = True
    for program in args.programs:
        dump = subprocess.run([args.objdump, "-p", program], check=True, capture_output=True, text=True).stdout
        found = imports(dump)
        if not found:
            print(f"{program}: no import table read")
            ok = False
        unknown = sorted(found - allowed)
        for dll, function in unknown:
            print(f"{program}: imports {dll} {function}, which is not known to be in Windows 7: check, "
                  "then add it to the list")
        ok = ok and not unknown
        print(f"{program}: {len(found)} imports, {len(unknown)} not known to be in Windows 7")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
