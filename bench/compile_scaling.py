"""How the compile of a long script grows with its length (nothing asserted):
each shape is a script of N lines, made from three dimensions, run once
through graph.execute, and the table gives the CPU time a line at each N.
A shape that compiles in linear time keeps its time a line as N grows.

The dimensions:
  - the declaration on each line: `let`, `const` (whose values the optimizer
    folds and substitutes), a closure, and a closure capturing the variable
    it reads;
  - the distance of the variable each line reads: the line before, 16 lines
    back, the first line, or none;
  - where the lines stand: the top level, a block, a function body, or a
    loop's body run once.

The run of such a script is a small part of its time (each line is one
declaration); compile and run are timed together, as a user meets them.
Each shape and length runs in a process of its own (the module loaded,
one untimed script run), its rounds one after another:

    python3 bench/compile_scaling.py [--rounds N] [--lines 1000,10000,100000] [--only WORD]

Run it with the release module on the import path
(PYTHONPATH=build/release/python).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

# The declaration kinds: the first line, and line i reading line j.
DECLARATIONS = {
    "let": ("let v0 = 1;", "let v{i} = v{j} + 1;"),
    "const": ("const v0 = 1;", "const v{i} = v{j} + 1;"),
    "closure": ("let v0 = |x| x;", "let v{i} = |x| x + {i};"),
    "capturing closure": ("let v0 = 1;", "let v{i} = |x| x + v{j};"),
}
# Which line each line reads (none: the kind reads nothing).
DISTANCES = {
    "previous": lambda i: i - 1,
    "16 back": lambda i: max(0, i - 16),
    "first": lambda i: 0,
}
NESTINGS = {
    "top level": ("", "\n0"),
    "block": ("{\n", "\n}\n0"),
    "function": ("fn lines() {\n", "\n0 }\nlines()"),
    "loop once": ("for once in 0..1 {\n", "\n}\n0"),
}


def script(kind, distance, nesting, n):
    first, line = DECLARATIONS[kind]
    reads = DISTANCES[distance]
    open_, close = NESTINGS[nesting]
    body = [first] + [line.format(i=i, j=reads(i)) for i in range(1, n)]
    return open_ + "\n".join(body) + close


def shapes(only):
    out = []
    for kind, (_, line) in DECLARATIONS.items():
        distances = DISTANCES if "{j}" in line else {"none": None}
        for distance in distances:
            for nesting in NESTINGS:
                name = f"{kind}, {distance}, {nesting}"
                if only and only not in name:
                    continue
                out.append((name, kind, distance if distance != "none" else "previous", nesting))
    return out


def child(kind, distance, nesting, n, rounds):
    """Runs one shape at one length in this process: its own heap, so that
    what an earlier, longer script left to free is not charged to it."""
    import knotwarden

    graph = knotwarden.Graph()
    graph.execute(script("closure", "previous", "top level", 100))  # the first run's set-up, untimed
    text = script(kind, distance, nesting, n)
    times = []
    for _ in range(rounds):
        start = time.process_time()
        graph.execute(text)
        times.append(time.process_time() - start)
    print(min(times), statistics.median(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lines", default="1000,10000,100000")
    ap.add_argument("--only", default="")
    ap.add_argument("--child", nargs=4)
    args = ap.parse_args()
    if args.child:
        kind, distance, nesting, n = args.child
        child(kind, distance, nesting, int(n), args.rounds)
        return

    sizes = [int(x) for x in args.lines.split(",")]
    load = os.getloadavg()[0]
    rows = []
    for name, kind, distance, nesting in shapes(args.only):
        cells = []
        for n in sizes:
            out = subprocess.run([sys.executable, __file__, "--rounds", str(args.rounds), "--child", kind, distance,
                                  nesting, str(n)], check=True, capture_output=True, text=True).stdout.split()
            cells.append((float(out[0]) / n * 1e6, float(out[1]) / n * 1e6))
        rows.append((name, cells))
    print(f"rounds {args.rounds}, load average {load:.2f} at the start, {os.getloadavg()[0]:.2f} at the end\n")
    print("| shape | " + " | ".join(f"{n} lines µs/line min / median" for n in sizes) + " | last ÷ first (min) |")
    print("|---|" + "---|" * (len(sizes) + 1))
    for name, cells in rows:
        grow = cells[-1][0] / cells[0][0] if cells[0][0] > 0 else float("nan")
        print(f"| {name} | " + " | ".join(f"{a:.2f} / {b:.2f}" for a, b in cells) + f" | {grow:.2f} |")


if __name__ == "__main__":
    main()
