"""What a store's history costs on disk: N durable one-vertex commits with
the default checkpoint bounds, then the store's files (snapshots, WAL) beside
one snapshot of the graph, the open that replays what the last checkpoint
left, and a rollback to the first commit (every target stays reachable).

    KW_BUILD=build/release KW_MODULE_DIR=python taskset -c 10 python3 bench/history_cost_bench.py [commits]
"""
import os
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(os.environ.get("KW_BUILD", Path(__file__).resolve().parent.parent / "build" / "release"))
sys.path.insert(0, str(BUILD / os.environ.get("KW_MODULE_DIR", "python")))
import knotwarden as kw  # noqa: E402


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def main():
    commits = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    with tempfile.TemporaryDirectory(dir=os.environ.get("KW_BENCH_DIR")) as d:
        path = os.path.join(d, "s")
        start = time.perf_counter()
        with kw.Store.create(path) as s:
            g = s.graph
            for i in range(commits):
                g.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
        filled = time.perf_counter() - start
        snapshots = os.path.join(path, "snapshots")
        names = sorted(os.listdir(snapshots))
        snap_bytes = tree_bytes(snapshots)
        newest = tree_bytes(os.path.join(snapshots, names[-1]))
        wal = tree_bytes(os.path.join(path, "wal"))
        total = tree_bytes(path)
        start = time.perf_counter()
        s = kw.Store.open(path)
        opened = time.perf_counter() - start
        replayed = s.open_report()["commits_replayed"]
        s.rollback(commit_seq=1)
        assert s.graph.execute("g.v().count().next()") == 1
        s.close()
    print(f"{commits} one-vertex commits in {filled:.1f} s; load average {os.getloadavg()[0]:.2f}")
    print(f"  snapshots {len(names)}: {snap_bytes / 2**20:.1f} MiB (the newest {newest / 2**20:.2f} MiB); "
          f"WAL {wal / 2**20:.1f} MiB; store {total / 2**20:.1f} MiB "
          f"= {(total - wal) / max(newest, 1):.2f} x one snapshot + the WAL")
    print(f"  open: {opened * 1e3:.1f} ms, {replayed} commits replayed")


if __name__ == "__main__":
    main()
