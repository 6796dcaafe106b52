#!/usr/bin/env python3
"""Reads the inner loop of each x86 block sum in a linked program and checks
what predicts its speed on any core: how many independent additions it keeps
in flight, and that it touches no memory but reads of constants.

    inner_loops.py [--objdump OBJDUMP] PROGRAM WIDTH...

WIDTH is avx512, avx2 or sse2: the loop of block_sum_WIDTH. A chain is a
vector register that the loop carries from one round to the next (its first
use in the body reads it) and that an addition writes. The adders stay busy
only with latency x adds-per-cycle additions in flight, 8 on AMD Zen 5. A
loop has them in one of two shapes:

- pairs: as many chains as the program's instruction set holds
  (FEWEST_CHAINS), each an index or an accumulator;
- a tree: exactly two chains, an index that one addition steps on and an
  accumulator, and a round of terms formed off the index (each instruction
  that reads the index, but its step, forms one) with two additions a term,
  as many terms as the pairs' chains; its terms depend on nothing carried
  but the index.

Exits 1, naming the fault, if a loop is neither, writes memory, reads memory
more than once for every two vector additions (a pair's stride, a term's
offset), reads it through an address the loop changes, or calls anything.
"""

import argparse
import re
import subprocess
import sys

FUNCTION = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?:#.*)?$")
REGISTER = re.compile(r"^%([a-z0-9]+)$")
VECTOR = re.compile(r"^[xyz]mm([0-9]+)$")
# Instructions that only read their operands (cmpxchg, the vector compares,
# bts and its kind write theirs).
READS_ONLY = re.compile(r"^((cmp|test|bt)[bwlq]?|v?ptest|v?u?comis[sd]|nop[wlq]?)$")
# Instructions that write the one operand they have.
IN_PLACE = re.compile(r"^(inc|dec|neg|not)[bwlq]?$")
CALLS = re.compile(r"^(call|push|pop|ret|leave|enter)[wlq]?$")
# The fewest chains of pairs a loop must keep, or terms a tree's round must
# form, by objdump's name of the program's format: on x86-64, 7
# index/accumulator pairs and the stride fill 15 of the 16 vector registers;
# on i386, 8 registers hold 4 pairs at most. Both at least the 8 that Zen
# 5's adders need.
FEWEST_CHAINS = {"elf64-x86-64": 14, "pei-x86-64": 14, "elf32-i386": 8, "pei-i386": 8}


def operands(text):
    """The operands of an AT&T instruction, split at commas outside
    parentheses and braces."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "({":
            depth += 1
        elif ch in ")}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def register_name(operand):
    """The register an operand is, with xmm/ymm/zmm N folded to vN and the
    sub-registers of a general register kept apart; None for memory or an
    immediate."""
    match = REGISTER.match(operand)
    if not match:
        return None
    name = match.group(1)
    vector = VECTOR.match(name)
    return f"v{vector.group(1)}" if vector else name


def is_memory(operand):
    return not operand.startswith("$") and register_name(operand) is None


def address_registers(operand):
    """The general registers that form a memory operand's address."""
    inside = re.search(r"\(([^)]*)\)", operand)
    if not inside:
        return set()
    return {r.lstrip("%") for r in inside.group(1).split(",") if r.strip().startswith("%")} - {"rip"}


def parse(disassembly):
    """{function name: [(address, mnemonic, [operands])]} of objdump -d
    --no-show-raw-insn output."""
    functions, current = {}, None
    for line in disassembly.splitlines():
        header = FUNCTION.match(line)
        if header:
            current = functions.setdefault(header.group(2), [])
            continue
        instruction = INSTRUCTION.match(line)
        if instruction and current is not None:
            mnemonic = instruction.group(2)
            if mnemonic == "(bad)" or mnemonic.startswith(("nop", "data16", "cs")):
                continue
            current.append((int(instruction.group(1), 16), mnemonic, operands(instruction.group(3))))
    return functions


def is_vector_add(mnemonic):
    return mnemonic in ("paddq", "vpaddq")


def branch_target(mnemonic, ops):
    if not mnemonic.startswith("j") or not ops:
        return None
    target = ops[0].split()[0]
    return int(target, 16) if re.fullmatch(r"[0-9a-f]+", target) else None


def inner_loop(instructions):
    """The body of the function's hot loop: of the loops that are one block
    (a backward branch with no other branch between it and its target), the
    one holding the most vector additions; failing that, the largest loop."""
    loops = []
    for address, mnemonic, ops in instructions:
        target = branch_target(mnemonic, ops)
        if target is None or target > address:
            continue
        body = [i for i in instructions if target <= i[0] <= address]
        one_block = not any(m.startswith("j") for _, m, _ in body[:-1])
        adds = sum(1 for _, m, _ in body if is_vector_add(m))
        loops.append((one_block, adds, body))
    if not loops:
        return None
    return max(loops, key=lambda loop: (loop[0], loop[1]))[2]


def accesses(mnemonic, ops):
    """(read, written) registers and the memory operands read and written by
    one instruction."""
    if branch_target(mnemonic, ops) is not None:
        return set(), set(), [], []  # a branch's target is an address, not a read
    base = mnemonic[1:] if mnemonic.startswith("v") else mnemonic
    only_reads = READS_ONLY.match(mnemonic) is not None
    in_place = IN_PLACE.match(mnemonic) is not None and len(ops) == 1
    three_operand = mnemonic.startswith("v") and len(ops) >= 3
    moves = base.startswith("mov") or base.startswith("lea") or base.startswith("pbroadcast")
    read, written, mem_read, mem_written = set(), set(), [], []
    for position, op in enumerate(ops):
        last = position == len(ops) - 1
        is_destination = last and not only_reads and (len(ops) > 1 or in_place)
        if is_memory(op):
            if mnemonic.startswith("lea"):
                pass
            elif in_place:
                mem_read.append(op)
                mem_written.append(op)
            elif is_destination:
                mem_written.append(op)
            else:
                mem_read.append(op)
            read |= address_registers(op)
            continue
        name = register_name(op)
        if name is None:
            continue
        if is_destination:
            written.add(name)
            # Two-operand arithmetic reads its destination too.
            if not three_operand and not moves:
                read.add(name)
        else:
            read.add(name)
    return read, written, mem_read, mem_written


def tree_terms(body, chains):
    """The terms a round of a tree forms, or None where the loop is not a
    tree: two chains, one of them an index that a single addition steps on
    and the other instructions read (each such read forms a term), the
    other an accumulator that a single addition takes into."""
    if len(chains) != 2:
        return None
    reads = {c: [] for c in chains}
    writes = {c: [] for c in chains}
    for i, (_, mnemonic, ops) in enumerate(body):
        read, written, _, _ = accesses(mnemonic, ops)
        for c in chains:
            if c in written:
                writes[c].append((i, mnemonic))
            elif c in read:
                reads[c].append(i)
    index = max(chains, key=lambda c: len(reads[c]))
    if any(len(w) != 1 or not is_vector_add(w[0][1]) for w in writes.values()):
        return None
    return len(reads[index])


def analyse(body):
    """(chains, faults, terms) of a loop body: the vector registers carried
    from round to round and written by an addition, what the body does that
    a loop at the adders' peak must not, and a tree's terms a round (None
    for a loop that is not a tree)."""
    faults = []
    first_use, written_anywhere, added_to = {}, set(), set()
    loads, stores = [], []
    for _, mnemonic, ops in body:
        if CALLS.match(mnemonic):
            faults.append(f"{mnemonic} inside the loop")
        target = branch_target(mnemonic, ops)
        if mnemonic.startswith("j") and target is not None and target > body[-1][0]:
            faults.append(f"a branch out of the loop ({mnemonic} {ops[0]}): the body is not one block")
        read, written, mem_read, mem_written = accesses(mnemonic, ops)
        for name in read:
            first_use.setdefault(name, "read")
        for name in written:
            first_use.setdefault(name, "write")
        written_anywhere |= written
        if is_vector_add(mnemonic):
            added_to |= {w for w in written if w.startswith("v")}
        loads += mem_read
        stores += [f"{mnemonic} {', '.join(ops)}" for _ in mem_written]
    chains = sorted(name for name in added_to
                    if first_use.get(name) == "read" and name in written_anywhere)
    for store in stores:
        faults.append(f"writes memory: {store}")
    adds = sum(1 for _, m, _ in body if is_vector_add(m))
    if 2 * len(loads) > adds:
        faults.append(f"{len(loads)} reads of memory for {adds} vector additions, more than one for every two")
    for load in loads:
        moving = address_registers(load) & written_anywhere
        if moving:
            faults.append(f"reads memory through an address the loop changes: {load}")
    return chains, faults, tree_terms(body, chains)


def check(disassembly, widths, min_chains):
    """The lines to print and whether every width's loop passed."""
    functions = parse(disassembly)
    lines, ok = [], True
    for width in widths:
        name = next((n for n in functions if re.search(rf"\bblock_sum_{width}\(", n)), None)
        if name is None:
            lines.append(f"{width}: block_sum_{width} not found in the program")
            ok = False
            continue
        body = inner_loop(functions[name])
        if not body:
            lines.append(f"{width}: no loop found in {name}")
            ok = False
            continue
        chains, faults, terms = analyse(body)
        adds = sum(1 for _, m, _ in body if is_vector_add(m))
        if terms is not None:
            if terms < min_chains:
                faults.append(f"a tree of {terms} terms a round, fewer than the {min_chains} additions in flight "
                              "the adders need")
            if adds != 2 * terms:
                faults.append(f"{adds} vector additions for {terms} terms, not two a term")
        elif len(chains) < min_chains:
            faults.append(f"{len(chains)} chains, fewer than the {min_chains} the adders need")
        shape = f", a tree of {terms} terms" if terms is not None else ""
        lines.append(f"{width}: {len(body)} instructions, {adds} vector additions, {len(chains)} chains "
                     f"({' '.join(chains)}){shape}" + "".join(f"\n  FAULT: {f}" for f in faults))
        ok = ok and not faults
    return lines, ok


def fewest_chains(disassembly):
    """FEWEST_CHAINS of the format objdump names in its first lines; None
    for a format not listed."""
    match = re.search(r"file format (\S+)", disassembly)
    return FEWEST_CHAINS.get(match.group(1)) if match else None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("program")
    parser.add_argument("widths", nargs="+")
    args = parser.parse_args(argv)
    disassembly = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", "-C", args.program],
                                 check=True, capture_output=True, text=True).stdout
    min_chains = fewest_chains(disassembly)
    if min_chains is None:
        print(f"{args.program}: not an x86 program objdump names a format of {sorted(FEWEST_CHAINS)}")
        return 1
    lines, ok = check(disassembly, args.widths, min_chains)
    print("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
