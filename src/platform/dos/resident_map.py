#!/usr/bin/env python3
"""Prints where TARVE.EXE's bytes go, from the linker's map: each output
section's size, the resident part by object and by input section, and the
start-up part (given back to DOS at the main menu) by object.

    python3 src/platform/dos/resident_map.py build/dos/TARVE.EXE.elf.map [--limit BYTES]

The build leaves its output in build/dos/TARVE.EXE.map.txt. With --limit
(the build gives it for the normal TARVE.EXE), a resident part larger than
BYTES fails after the map is printed.
"""
import re
import sys
from collections import defaultdict

# What stays in memory while the game runs: the PSP (0x100 bytes, below the
# image), the image up to the top of the stack, and DOS's memory control
# block in front of it (16 bytes).
RESIDENT = (".startup", ".text", ".data", ".bss", ".stack")
# Kept in memory at the menus, given up while a child program runs and read
# back from TARVE.EXE when it has ended.
MENUS = (".menu",)
# Run once at start-up and given back to DOS at the main menu.
STARTUP = (".transient", ".transient_bss")
PSP = 0x100
MCB = 16

OUTPUT = re.compile(r"^(\.[\w.]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
INPUT_ONE = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)")
INPUT_NAME = re.compile(r"^ (\S+)$")
INPUT_REST = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)")
FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")


def read(path):
    """Returns {output: (address, size)} and [(output, input, object, size)]."""
    outputs = {}
    pieces = []
    current = None
    pending = None
    started = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Linker script and memory map"):
                started = True
                continue
            if not started:
                continue
            m = OUTPUT.match(line)
            if m:
                current = m.group(1)
                outputs[current] = (int(m.group(2), 16), int(m.group(3), 16))
                pending = None
                continue
            if current is None:
                continue
            if line.startswith(".") or line.startswith("/DISCARD/"):
                current = None if line.startswith("/DISCARD/") else line.split()[0]
                pending = None
                continue
            m = FILL.match(line)
            if m:
                pieces.append((current, "*fill*", "(alignment)", int(m.group(2), 16)))
                continue
            m = INPUT_ONE.match(line)
            if m and not m.group(1).startswith("0x"):
                pieces.append((current, m.group(1), object_name(m.group(4)), int(m.group(3), 16)))
                pending = None
                continue
            m = INPUT_NAME.match(line)
            if m and not m.group(1).startswith("*") and not m.group(1).startswith("0x"):
                pending = m.group(1)
                continue
            m = INPUT_REST.match(line)
            if m and pending is not None:
                pieces.append((current, pending, object_name(m.group(3)), int(m.group(2), 16)))
                pending = None
    return outputs, pieces


def object_name(path):
    name = path.rsplit("/", 1)[-1]
    return re.sub(r"\.o$", "", name)


def main():
    args = sys.argv[1:]
    limit = None
    if len(args) == 3 and args[1] == "--limit" and args[2].isdigit():
        limit = int(args[2])
        args = args[:1]
    if len(args) != 1:
        sys.exit("usage: resident_map.py TARVE.EXE.elf.map [--limit BYTES]")
    outputs, pieces = read(args[0])
    top = max(outputs[s][0] + outputs[s][1] for s in RESIDENT if s in outputs)
    print("TARVE.EXE while the game runs: %d bytes" % (top + MCB))
    print("  PSP %d + image to the top of the stack %d + memory control block %d" %
          (PSP, top - PSP, MCB))
    print()
    print("%-16s %8s %8s" % ("section", "address", "bytes"))
    for name, (address, size) in outputs.items():
        if size == 0 or name == ".header":
            continue
        where = ("resident" if name in RESIDENT else
                 "menus, given up while a child runs" if name in MENUS else
                 "start-up, given back at the main menu")
        print("%-16s %#8x %8d  %s" % (name, address, size, where))
    print()
    for title, wanted in (("Resident", RESIDENT), ("Menus", MENUS), ("Start-up", STARTUP)):
        by_object = defaultdict(lambda: defaultdict(int))
        for section, _, obj, size in pieces:
            if section in wanted and section != ".stack":
                by_object[obj][section] += size
        columns = [s for s in wanted if s in outputs and s != ".stack"]
        if not columns:
            continue
        print("%s part by object:" % title)
        print("  %-44s" % "object" + "".join("%10s" % c for c in columns) + "%10s" % "total")
        rows = sorted(by_object.items(), key=lambda kv: -sum(kv[1].values()))
        for obj, sizes in rows:
            print("  %-44s" % obj + "".join("%10d" % sizes.get(c, 0) for c in columns) +
                  "%10d" % sum(sizes.values()))
        print()
    print("Resident input sections, largest first:")
    rows = [(size, section, name, obj) for section, name, obj, size in pieces
            if section in RESIDENT and size > 0]
    for size, section, name, obj in sorted(rows, reverse=True):
        print("  %6d  %-8s %-60s %s" % (size, section, name, obj))
    print("  %6d  .stack" % outputs.get(".stack", (0, 0))[1])
    if limit is not None and top + MCB > limit:
        sys.exit("TARVE.EXE keeps %d bytes while the game runs, over its limit of %d" % (top + MCB, limit))


if __name__ == "__main__":
    main()
