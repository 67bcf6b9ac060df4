"""Durable commits through store.graph, side by side in one run with the
machine's append-and-sync limit and Python's sqlite3 in WAL mode with
synchronous=FULL, plus the read latency of a concurrent reader while
commits go on. Run with scripts/kw-python (KW_BUILD names the build)."""

import os
import sqlite3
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


if __name__ == "__main__":
    main()
