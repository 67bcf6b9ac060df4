"""Durable commits from Python, side by side in one run (nothing asserted):

- the machine's own limit: a loop of 4 KiB appends to a file, each followed
  by fdatasync, and the same over space the file already has (the journal
  writes over zeros it grew ahead, so its syncs touch no file metadata);
- Python's sqlite3 in WAL mode with synchronous=FULL, one INSERT per commit;
- graph.execute('g.add_v("x").iterate()') with a journal under every-commit
  durability;
- the CPU a journal adds to a commit with durability "os": the same commit
  on a graph without a journal and on one with it, taking turns, as CPU time
  of the script worker thread (where the commit runs), read from
  /proc/self/task/*/schedstat; once with one execute per commit and once
  with the commits as the statements of one script. The second is the
  steadier figure: the first also counts the worker's spinning between
  jobs, which follows the caller's timing.

Run with the release build's module: KW_BUILD=build/release scripts/kw-python
bench/journal_bench.py [seconds per figure] [directory for the files]
[commits|cpu]. The directory should be on the disk to measure (not a tmpfs).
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


def script_worker_cpu_ns():
    """CPU time, in ns, of this process's script workers: where a commit and
    its journal record are made. The calling thread is left out on purpose:
    while it waits for an answer it spins for a while, so its CPU time
    follows how long a commit takes rather than the work it does."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if not f.read().startswith("knotwarden-scri"):
                    continue
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total


def commit_cpu(graphs, commits, rounds, one_script):
    """Per graph, the median over rounds of the worker's CPU per commit, and
    the median of the per-round differences to the first graph. The graphs
    take turns in every round, so that whatever else the machine does
    weighs on each alike. With `one_script` the commits are the statements
    of one script, so no hand-off between Python and the worker (whose
    spinning is CPU time too) comes between them."""
    loop = f'for i in 0..{commits} {{ g.add_v("x").iterate(); }}'
    per_graph = [[] for _ in graphs]
    for _ in range(rounds):
        for i, graph in enumerate(graphs):
            start = script_worker_cpu_ns()
            if one_script:
                graph.execute(loop)
            else:
                for _ in range(commits):
                    graph.execute('g.add_v("x").iterate()')
            per_graph[i].append((script_worker_cpu_ns() - start) / commits / 1e3)
    medians = [statistics.median(xs) for xs in per_graph]
    added = [statistics.median(b - a for a, b in zip(per_graph[0], xs)) for xs in per_graph]
    return medians, added, per_graph


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    where = sys.argv[2] if len(sys.argv) > 2 else None
    # A third argument, "commits" or "cpu", runs only that half.
    part = sys.argv[3] if len(sys.argv) > 3 else "all"
    with tempfile.TemporaryDirectory(dir=where) as d:
        if part in ("all", "commits"):
            durable_commits(d, seconds, rounds=5)
        if part in ("all", "cpu"):
            journal_cpu(d)
    print(f"{'load average':34s} " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


def durable_commits(d, seconds, rounds):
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


def journal_cpu(d):
    plain = kw.Graph()
    journaled = kw.Graph()
    journaled.start_journal(os.path.join(d, "os.journal"), durability="os")
    for g in (plain, journaled):  # the worker, the parser's caches, the first growth
        for _ in range(2000):
            g.execute('g.add_v("x").iterate()')
    for one_script, how in ((False, "one execute per commit"), (True, "5,000 commits in one script")):
        medians, added, per_graph = commit_cpu([plain, journaled], 5000, 15, one_script)
        print(f"{how}, worker thread CPU, medians of 15 rounds:")
        print(f"{'  commit CPU, no journal':34s} {medians[0]:10.2f} us")
        print(f"{'  commit CPU, journal os':34s} {medians[1]:10.2f} us")
        print(f"{'  journal CPU per commit':34s} {added[1]:10.2f} us  (per round: "
              + ", ".join(f"{b - a:.2f}" for a, b in zip(per_graph[0], per_graph[1])) + ")")


if __name__ == "__main__":
    main()
