#!/usr/bin/env python3
"""Checks that the evaluator reaches the general walk of the tree through
its seam alone.

The walk (src/knotwarden/engine/eval/walk/) is the oracle the tests hold the
register machine to; everything else in the engine reaches it through the
table that eval/internal/tree_walk.hpp declares. Given the walk's object
files and the engine's other object files, this lists every symbol the walk
defines that another object uses, other than the table itself, and fails
when there is one: a call from production code straight into the walk.

Usage: check_tree_walk.py --walk A.o [B.o ...] --others C.o [D.o ...]
"""
import argparse
import subprocess
import sys

SEAM = "knotwarden::engine::internal::kGeneralWalk"


def symbols(obj, flag):
    out = subprocess.run(["nm", "-C", flag, obj], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        if flag == "--defined-only":
            # "address type name": the walk's own code and data, not the
            # inline functions and templates every object may emit.
            parts = line.split(maxsplit=2)
            if len(parts) == 3 and parts[1] in "TDRB":
                names.add(parts[2])
        else:
            parts = line.split(maxsplit=1)  # "U name" (a name may hold spaces)
            if len(parts) == 2 and parts[0] == "U":
                names.add(parts[1])
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--walk", nargs="+", required=True)
    parser.add_argument("--others", nargs="+", required=True)
    args = parser.parse_args()
    walk = set()
    for obj in args.walk:
        walk |= symbols(obj, "--defined-only")
    if not any(name.startswith(SEAM) for name in walk):
        print(f"the walk's objects define no {SEAM}", file=sys.stderr)
        return 1
    failures = []
    for obj in args.others:
        for name in sorted((symbols(obj, "--undefined-only") & walk) - {SEAM}):
            failures.append(f"{obj}: {name}")
    for line in failures:
        print("reaches the walk past its seam:", line, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
