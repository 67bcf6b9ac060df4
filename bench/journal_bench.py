"""Durable commits from Python, side by side in one run (nothing asserted):

- the machine's own limit: a loop of 4 KiB appends to a file, each followed
  by fdatasync, and the same over space the file already has (the journal
  writes over zeros it grew ahead, so its syncs touch no file metadata);
- Python's sqlite3 in WAL mode with synchronous=FULL, one INSERT per commit;
- graph.execute('g.add_v("x").iterate()') with a journal under every-commit
  durability, and the same commits as the statements of one script (the
  journal's own road, without a call from Python per commit);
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
The durable figures of a round take turns in quarter-second slices; each
round's journal / sqlite3 ratio is printed beside the medians.
"""

import os
import sqlite3
import statistics
import sys
import tempfile
import time

import knotwarden as kw


class Contestant:
    """One way of making durable commits, kept open for a whole round, so
    that it can take its turn in short slices. `once()` makes `per_call`
    commits."""

    per_call = 1

    def __init__(self):
        self.commits = 0
        self.seconds = 0.0

    def run_for(self, seconds):
        n = 0
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            self.once()
            n += self.per_call
        self.seconds += time.perf_counter() - start
        self.commits += n

    def rate(self):
        return self.commits / self.seconds

    def close(self):
        pass


class AppendLoop(Contestant):
    def __init__(self, path, preallocate):
        super().__init__()
        self.block = b"x" * 4096
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        if preallocate:
            os.write(self.fd, b"\0" * (64 << 20))
            os.fdatasync(self.fd)
        self.offset = 0

    def once(self):
        os.pwrite(self.fd, self.block, self.offset)
        self.offset += len(self.block)
        os.fdatasync(self.fd)

    def close(self):
        os.close(self.fd)


class SqliteLoop(Contestant):
    def __init__(self, path):
        super().__init__()
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, label TEXT)")

    def once(self):
        self.db.execute("INSERT INTO v (label) VALUES ('x')")

    def close(self):
        self.db.close()


class JournalLoop(Contestant):
    def __init__(self, path, durability, per_script=1):
        super().__init__()
        self.g = kw.Graph()
        self.g.start_journal(path, durability=durability)
        self.per_call = per_script
        self.script = ('g.add_v("x").iterate()' if per_script == 1
                       else f'for i in 0..{per_script} {{ g.add_v("x").iterate(); }}')

    def once(self):
        self.g.execute(self.script)

    def close(self):
        del self.g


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
    contestants = [
        ("4 KiB append + fdatasync", lambda r: AppendLoop(os.path.join(d, f"append{r}"), False)),
        ("4 KiB overwrite + fdatasync", lambda r: AppendLoop(os.path.join(d, f"over{r}"), True)),
        ("sqlite3 WAL synchronous=FULL", lambda r: SqliteLoop(os.path.join(d, f"s{r}.db"))),
        ("journal every_commit",
         lambda r: JournalLoop(os.path.join(d, f"every{r}.journal"), "every_commit")),
        # The same commits as the statements of one script: the journal's
        # own road without a call from Python per commit.
        ("journal every_commit, 100/script",
         lambda r: JournalLoop(os.path.join(d, f"script{r}.journal"), "every_commit", 100)),
    ]
    # In every round each contestant starts on a new file and they take
    # turns in slices of a quarter second, so that other work on a shared
    # disk weighs on every figure of the round alike (a whole figure of a
    # round in one go let a busy second land on one contestant only).
    slice_seconds = min(0.25, seconds)
    figures = {name: [] for name, _ in contestants}
    for r in range(rounds):
        opened = [(name, make(r)) for name, make in contestants]
        try:
            spent = 0.0
            while spent < seconds:
                for _, c in opened:
                    c.run_for(slice_seconds)
                spent += slice_seconds
        finally:
            for _, c in opened:
                c.close()
        for name, c in opened:
            figures[name].append(c.rate())
    rows = [(name, statistics.median(figures[name])) for name, _ in contestants]
    for name, per_second in rows:
        print(f"{name:34s} {per_second:10.0f} commits/s  (rounds: "
              + ", ".join(f"{x:.0f}" for x in figures[name]) + ")")
    limit = rows[0][1]
    journal, sqlite = figures["journal every_commit"], figures["sqlite3 WAL synchronous=FULL"]
    print(f"{'journal / append limit':34s} {rows[3][1] / limit * 100:9.0f} %")
    print(f"{'journal / sqlite3':34s} {rows[3][1] / rows[2][1] * 100:9.0f} %  (rounds: "
          + ", ".join(f"{j / q * 100:.0f}" for j, q in zip(journal, sqlite)) + ")")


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
