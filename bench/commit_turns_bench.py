"""Durable commits from Python, the journal and sqlite3 taking short turns
(nothing asserted): graph.execute('g.add_v("x").iterate()') with a journal
under every-commit durability, against Python's sqlite3 in WAL mode with
synchronous=FULL, one INSERT per commit. Each turn runs BATCH commits of
one and then BATCH of the other (the order swaps every turn), so that a disk
shared with other work weighs on both alike; the ratio of each turn's two
rates is the figure, with the rates' min and median over the turns.

Run with the release build's module:
    KW_BUILD=build/release scripts/kw-python bench/commit_turns_bench.py [turns] [batch] [dir]
The directory should be on the disk to measure (not a tmpfs).
"""

import os
import sqlite3
import statistics
import sys
import tempfile
import time

import knotwarden as kw


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return n / (time.perf_counter() - start)


def main():
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    where = sys.argv[3] if len(sys.argv) > 3 else None
    with tempfile.TemporaryDirectory(dir=where) as d:
        db = sqlite3.connect(os.path.join(d, "s.db"), isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, label TEXT)")
        g = kw.Graph()
        g.start_journal(os.path.join(d, "every.journal"), durability="every_commit")
        sql = lambda: db.execute("INSERT INTO v (label) VALUES ('x')")  # noqa: E731
        journal = lambda: g.execute('g.add_v("x").iterate()')  # noqa: E731
        timed(sql, batch)  # both files grown a first time
        timed(journal, batch)
        rates = {"sqlite3": [], "journal": []}
        ratios = []
        for t in range(turns):
            order = [("sqlite3", sql), ("journal", journal)]
            if t % 2:
                order.reverse()
            got = {name: timed(fn, batch) for name, fn in order}
            for name, r in got.items():
                rates[name].append(r)
            ratios.append(got["journal"] / got["sqlite3"])
        db.close()
    for name, rs in rates.items():
        print(f"{name:10s} min {min(rs):7.0f}  median {statistics.median(rs):7.0f} commits/s")
    print(f"journal / sqlite3 per turn: min {min(ratios) * 100:.0f}%  median "
          f"{statistics.median(ratios) * 100:.0f}%  max {max(ratios) * 100:.0f}%  "
          f"turns at or above: {sum(r >= 1 for r in ratios)}/{len(ratios)}")
    print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
