"""The small call from Python, the way a user meets it (nothing asserted):
graph.execute('g.v("1").values("name").next()') on the modern toy graph, the
same with the id as a parameter, the first form with atomic=True, the
script '1' (the hand-off and the run's set-up alone), a small mutation, and
sqlite3's one-row select by key as the yardstick. The cases alternate
repeat by repeat, so each sees the same load.

Each figure is the mean of CALLS calls, repeated REPEATS times; the table
gives the min and the median of the repeats, in microseconds, with the load
average when the round started. Given several module folders, each round
runs every build in a fresh process of its own, one after the other, so
that builds compared are measured under the same load:

    python3 bench/small_call_bench.py [--rounds N] [--calls N] [--repeats N] DIR...

A DIR is a folder holding knotwarden.abi3.so (build/release/python).
Without a DIR the module on the import path is measured once.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CASES = [
    ("plain", 'g.v("1").values("name").next()', None, False),
    ("param", 'g.v(x).values("name").next()', {"x": "1"}, False),
    ("atomic", 'g.v("1").values("name").next()', None, True),
    ("one", "1", None, False),
    ("mutation", 'g.v("1").property("visits", 1).count()', None, False),
]


def sqlite_call():
    import sqlite3

    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE v(id TEXT PRIMARY KEY, name TEXT)")
    db.executemany("INSERT INTO v VALUES (?, ?)", [(str(i), f"n{i}") for i in range(1, 7)])
    db.execute("INSERT OR REPLACE INTO v VALUES ('1', 'marko')")

    def call():
        return db.execute("SELECT name FROM v WHERE id = ?", ("1",)).fetchone()[0]

    return call


def measure(calls, repeats):
    import knotwarden as kw

    g = kw.Graph.tinkerpop_modern()
    fns = {}
    for name, script, params, atomic in CASES:
        def call(script=script, params=params, atomic=atomic):
            return g.execute(script, params, atomic=atomic)

        fns[name] = call
    fns["sqlite"] = sqlite_call()
    for name in ("plain", "param", "atomic", "sqlite"):
        assert fns[name]() == "marko", name
    means = {name: [] for name in fns}
    for fn in fns.values():
        for _ in range(calls // 10):
            fn()
    for _ in range(repeats):
        for name, fn in fns.items():
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            means[name].append((time.perf_counter() - start) / calls * 1e6)
    return {name: (min(m), statistics.median(m)) for name, m in means.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=5000)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("dirs", nargs="*")
    a = ap.parse_args()
    if a.child or not a.dirs:
        result = measure(a.calls, a.repeats)
        if a.child:
            print(json.dumps(result))
        else:
            for name, (lo, med) in result.items():
                print(f"{name:<8} {lo:7.2f} / {med:7.2f} us")
        return
    names = [c[0] for c in CASES] + ["sqlite"]
    print("| round | load | build | " + " | ".join(f"{n} min / median µs" for n in names) + " |")
    print("|---" * (3 + len(names)) + "|")
    for r in range(a.rounds):
        for d in a.dirs:
            load = os.getloadavg()[0]
            env = dict(os.environ, PYTHONPATH=d)
            text = subprocess.run(
                [sys.executable, __file__, "--child", "--calls", str(a.calls),
                 "--repeats", str(a.repeats)],
                env=env, check=True, capture_output=True, text=True).stdout
            res = json.loads(text)
            cells = " | ".join(f"{res[n][0]:.2f} / {res[n][1]:.2f}" for n in names)
            print(f"| {r + 1} | {load:.1f} | {d} | {cells} |", flush=True)


if __name__ == "__main__":
    main()
