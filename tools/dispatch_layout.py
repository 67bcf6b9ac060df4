#!/usr/bin/env python3
"""Compares the register machine's dispatch loop (`Run::run_frames`) in two
release modules: its size, how many of its instructions keep their offset
and text, and, for every entry of its dispatch table (`kCode`), whether the
handler it leads to starts at the same offset with the same code.

    tools/dispatch_layout.py MAIN.so BRANCH.so

GCC lays the loop out from weights that any change in its translation unit
can move (a new label, an inline helper gaining a caller anywhere in the
unity batch), and a loop re-laid is slower or faster for shapes that never
run the change. So a change to the evaluator is checked against main's
release module with this before it is measured. Instruction texts are
compared without absolute addresses, which move with everything else in the
module; calls are compared by the symbol they name.

Needs binutils (nm, readelf, objdump) and an unstripped module.
"""

from __future__ import annotations

import re
import subprocess
import sys

_LOOP = "_ZN10knotwarden6engine8internal3Run10run_framesEv"
_TABLE = "_ZZN10knotwarden6engine8internal3Run10run_framesEvE5kCode"


def _symbols(so: str) -> dict[str, tuple[int, int]]:
    out = subprocess.run(["nm", "-S", so], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            found[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return found


def layout(so: str):
    """The loop's size, its instructions as (offset, text), and the table's
    entries as {index: offset of the handler}."""
    symbols = _symbols(so)
    start, size = symbols[_LOOP]
    table, table_size = symbols[_TABLE]
    # A position-independent module fills the table at load time: its
    # entries are the relative relocations that point into it.
    relocations = subprocess.run(["readelf", "-rW", so], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in relocations.splitlines():
        parts = line.split()
        if len(parts) >= 4 and "RELATIVE" in parts[2]:
            at = int(parts[0], 16)
            if table <= at < table + table_size:
                entries[(at - table) // 8] = int(parts[3], 16) - start
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={start}",
                              f"--stop-address={start + size}", so],
                             capture_output=True, text=True, check=True).stdout
    code = []
    for line in listing.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)", line)
        if m:
            text = re.sub(r"\b[0-9a-f]{5,}\b", "", m.group(2))
            code.append((int(m.group(1), 16) - start, re.sub(r"#.*", "", text).strip()))
    return size, code, entries


def handler_text(code, offset: int, span: int = 64) -> str:
    return "|".join(text for at, text in code if offset <= at < offset + span)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    size_a, code_a, entries_a = layout(argv[1])
    size_b, code_b, entries_b = layout(argv[2])
    kept = len(set(code_a) & set(code_b))
    print(f"run_frames: {size_a} and {size_b} bytes; {kept} of {len(code_a)} and {len(code_b)} "
          "instructions keep their offset and text")
    moved = [i for i in entries_a if i in entries_b and
             (entries_a[i] != entries_b[i] or
              handler_text(code_a, entries_a[i]) != handler_text(code_b, entries_b[i]))]
    print(f"dispatch entries: {len(entries_a)} and {len(entries_b)}; {len(moved)} moved or changed")
    for i in moved:
        print(f"  entry {i}: offset {entries_a[i]} -> {entries_b[i]}")
    return 1 if moved or size_a != size_b else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
