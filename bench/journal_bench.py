"""Durable commits from Python, side by side in one run (nothing asserted):

- the machine's own limit: a loop of 4 KiB appends to a file, each followed
  by fdatasync, and the same over space the file already has (the journal
  writes over zeros it grew ahead, so its syncs touch no file metadata);
- Python's sqlite3 in WAL mode with synchronous=FULL, one INSERT per commit;
- graph.execute('g.add_v("x").iterate()') with a journal under every-commit
  durability;
- the CPU a journal adds to a commit with durability "os": the same commit
  on a graph without a journal and on one with it.

Run with the release build's module: KW_BUILD=build/release scripts/kw-python
bench/journal_bench.py [seconds per figure] [directory for the files]. The
directory should be on the disk to measure (not a tmpfs).
"""

import os
import sqlite3
import statistics
import sys
import tempfile
import time

import knotwarden as kw


def rate(fn, seconds):
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        n += 1
    return n / (time.perf_counter() - start)


def append_loop(path, seconds, preallocate):
    block = b"x" * 4096
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        if preallocate:
            os.write(fd, b"\0" * (64 << 20))
            os.fdatasync(fd)
        offset = [0]

        def once():
            os.pwrite(fd, block, offset[0])
            offset[0] += len(block)
            os.fdatasync(fd)

        return rate(once, seconds)
    finally:
        os.close(fd)


def sqlite_loop(path, seconds):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, label TEXT)")
    try:
        return rate(lambda: db.execute("INSERT INTO v (label) VALUES ('x')"), seconds)
    finally:
        db.close()


def journal_loop(path, seconds, durability):
    g = kw.Graph()
    g.start_journal(path, durability=durability)
    return rate(lambda: g.execute('g.add_v("x").iterate()'), seconds)


def cpu_per_commit(graph, commits, repeats=5):
    out = []
    for _ in range(repeats):
        start = time.process_time()
        for _ in range(commits):
            graph.execute('g.add_v("x").iterate()')
        out.append((time.process_time() - start) / commits)
    return statistics.median(out)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    where = sys.argv[2] if len(sys.argv) > 2 else None
    rounds = 5
    with tempfile.TemporaryDirectory(dir=where) as d:
        loops = [
            ("4 KiB append + fdatasync", lambda r: append_loop(os.path.join(d, f"append{r}"), seconds, False)),
            ("4 KiB overwrite + fdatasync", lambda r: append_loop(os.path.join(d, f"over{r}"), seconds, True)),
            ("sqlite3 WAL synchronous=FULL", lambda r: sqlite_loop(os.path.join(d, f"s{r}.db"), seconds)),
            ("journal every_commit",
             lambda r: journal_loop(os.path.join(d, f"every{r}.journal"), seconds, "every_commit")),
        ]
        # Interleaved rounds, so that a disk shared with other work weighs on
        # every figure alike; the median of each.
        figures = {name: [] for name, _ in loops}
        for r in range(rounds):
            for name, loop in loops:
                figures[name].append(loop(r))
        rows = [(name, statistics.median(figures[name])) for name, _ in loops]
        for name, per_second in rows:
            print(f"{name:34s} {per_second:10.0f} commits/s  (rounds: "
                  + ", ".join(f"{x:.0f}" for x in figures[name]) + ")")
        limit = rows[0][1]
        print(f"{'journal / append limit':34s} {rows[3][1] / limit * 100:9.0f} %")
        print(f"{'journal / sqlite3':34s} {rows[3][1] / rows[2][1] * 100:9.0f} %")
        commits = 20000
        plain = kw.Graph()
        journaled = kw.Graph()
        journaled.start_journal(os.path.join(d, "os.journal"), durability="os")
        cpu_plain = cpu_per_commit(plain, commits)
        cpu_journal = cpu_per_commit(journaled, commits)
        print(f"{'commit CPU, no journal':34s} {cpu_plain * 1e6:10.2f} us")
        print(f"{'commit CPU, journal os':34s} {cpu_journal * 1e6:10.2f} us")
        print(f"{'journal CPU per commit':34s} {(cpu_journal - cpu_plain) * 1e6:10.2f} us")


if __name__ == "__main__":
    main()
