"""Durable commits through store.graph, side by side in one run with the
machine's append-and-sync limit and Python's sqlite3 in WAL mode with
synchronous=FULL, plus the read latency of a concurrent reader while
commits go on. Run with scripts/kw-python (KW_BUILD names the build).

With KW_STORE_BENCH_REOPEN=1 it also times reopening a store of 1M
vertices and 10M edges (KW_STORE_BENCH_DIVISOR=10 for a tenth;
KW_STORE_BENCH_KILL_MIB for another WAL size than 256 MiB), as a
directory and as a single .kvault file (KW_STORE_BENCH_KINDS=store or
store.kvault for one of them): after a clean close, and after a
child process that appended 256 MiB of WAL to it was killed with SIGKILL.
The store is filled through store.graph (commits of 10,000 elements;
edge ends from a fixed multiplicative walk), not timed."""

import os
import signal
import sqlite3
import subprocess
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KW_BUILD", REPO / "build" / "release"))
sys.path.insert(0, str(BUILD / os.environ.get("KW_MODULE_DIR", "python-testing")))
import knotwarden as kw  # noqa: E402

N = int(os.environ.get("KW_STORE_BENCH_COMMITS", "2000"))


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def append_and_sync_limit(d):
    path = os.path.join(d, "limit.bin")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    record = b"x" * 120
    start = time.perf_counter()
    for _ in range(N):
        os.write(fd, record)
        os.fdatasync(fd)
    elapsed = time.perf_counter() - start
    os.close(fd)
    return rate(N, elapsed)


def store_commits(d):
    with kw.Store.create(os.path.join(d, "store")) as s:
        g = s.graph
        start = time.perf_counter()
        for i in range(N):
            g.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
        return rate(N, time.perf_counter() - start)


def sqlite_commits(d):
    db = sqlite3.connect(os.path.join(d, "bench.sqlite"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE item (n INTEGER)")
    start = time.perf_counter()
    for i in range(N):
        db.execute("BEGIN")
        db.execute("INSERT INTO item VALUES (?)", (i,))
        db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    return rate(N, elapsed)


def reader_latency(d):
    with kw.Store.create(os.path.join(d, "latency")) as s:
        writer_graph, reader_graph = s.graph, s.graph
        done = threading.Event()

        def write():
            for i in range(N):
                writer_graph.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
            done.set()

        t = threading.Thread(target=write)
        t.start()
        latencies = []
        while not done.is_set():
            start = time.perf_counter()
            reader_graph.execute("g.v().limit(1).count().next()")
            latencies.append(time.perf_counter() - start)
        t.join()
        latencies.sort()
        return statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1] if latencies else 0


DIVISOR = max(1, int(os.environ.get("KW_STORE_BENCH_DIVISOR", "1")))
VERTICES = 1_000_000 // DIVISOR
EDGES = 10_000_000 // DIVISOR
BATCH = 10_000  # a script of 100,000 additions passes the default operation limit
KILL_WAL_BYTES = int(os.environ.get("KW_STORE_BENCH_KILL_MIB", "256")) * 1024 * 1024

FILL_VERTICES = 'for i in lo..hi { g.add_v("node").property(T.id, i).property("n", i).iterate(); }'
FILL_EDGES = ('for i in lo..hi { g.add_e("link").from(__.v(i % nv)).to(__.v((i * 7919 + 13) % nv))'
              '.property("w", i).iterate(); }')

# Appends commits until its WAL grew by the given bytes, then says so and
# waits to be killed.
KILL_CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import knotwarden as kw
path, want = sys.argv[2], int(sys.argv[3])
def wal_bytes():
    if os.path.isdir(path):
        w = os.path.join(path, "wal")
        return sum(os.path.getsize(os.path.join(w, f)) for f in os.listdir(w))
    return os.path.getsize(path)
s = kw.Store.open(path)
g = s.graph
start = wal_bytes()
i = 0
while wal_bytes() - start < want:
    # Random bytes of its own for every vertex: a repeated pad compresses
    # in the WAL, and the child would hold gigabytes before the WAL grew.
    pads = os.urandom(2000 * 200).hex()
    g.execute('for k in lo..hi { g.add_v("extra").property("pad", pads.sub_string((k - lo) * 400, 400)).iterate(); }',
              {"lo": i, "hi": i + 2000, "pads": pads}, atomic=True)
    i += 2000
print("ready", flush=True)
sys.stdin.read()
"""


def fill(path):
    with kw.Store.create(path) as s:
        g = s.graph
        for lo in range(0, VERTICES, BATCH):
            g.execute(FILL_VERTICES, {"lo": lo, "hi": min(lo + BATCH, VERTICES)}, atomic=True)
        for lo in range(0, EDGES, BATCH):
            g.execute(FILL_EDGES, {"lo": lo, "hi": min(lo + BATCH, EDGES), "nv": VERTICES}, atomic=True)


def timed_open(path):
    start = time.perf_counter()
    s = kw.Store.open(path)
    elapsed = time.perf_counter() - start
    report = s.open_report()
    edges = s.graph.execute("g.e().count().next()")
    s.close()
    return elapsed, report, edges


def reopen(d, name):
    path = os.path.join(d, name)
    start = time.perf_counter()
    fill(path)
    filled = time.perf_counter() - start
    clean, report, edges = timed_open(path)
    assert edges == EDGES, edges
    child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(BUILD / os.environ.get("KW_MODULE_DIR", "python-testing")),
                              path, str(KILL_WAL_BYTES)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if child.stdout.readline().strip() != "ready":
        raise SystemExit(f"the child appending WAL to {path} ended with code {child.wait()}")
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    killed, kreport, _ = timed_open(path)
    return filled, clean, report, killed, kreport


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("KW_BENCH_DIR")) as d:
        limit = append_and_sync_limit(d)
        ours = store_commits(d)
        lite = sqlite_commits(d)
        median, p99 = reader_latency(d)
    print(f"append+fdatasync limit   {limit:10.0f} /s")
    print(f"store.graph commits      {ours:10.0f} /s  ({100 * ours / limit:.0f}% of the limit)")
    print(f"sqlite3 WAL sync=FULL    {lite:10.0f} /s")
    print(f"reader during commits    median {median * 1e6:.0f} us, p99 {p99 * 1e6:.0f} us")
    if os.environ.get("KW_STORE_BENCH_REOPEN") != "1":
        return
    kinds = os.environ.get("KW_STORE_BENCH_KINDS", "store,store.kvault").split(",")
    for name in kinds:
        with tempfile.TemporaryDirectory(dir=os.environ.get("KW_BENCH_DIR")) as d:
            filled, clean, report, killed, kreport = reopen(d, name)
        print(f"{name:13s} {VERTICES} vertices, {EDGES} edges: filled in {filled:.1f} s")
        print(f"  reopen after a clean close   {clean:8.2f} s  ({report['commits_replayed']} commits replayed)")
        print(f"  reopen after a kill ({KILL_WAL_BYTES >> 20} MiB of WAL) {killed:8.2f} s  ({kreport['commits_replayed']} commits replayed, "
              f"torn tail {kreport['torn_tail_bytes']} bytes)")


if __name__ == "__main__":
    main()
