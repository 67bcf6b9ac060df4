"""Replay at open: a store after N small commits (one vertex each) under the
default checkpoint bounds is opened several times; the open right after a
checkpoint is the floor, and the replay's cost a commit is the difference
over the commits replayed.

    KW_BUILD=build/release KW_MODULE_DIR=python taskset -c 10 python3 bench/replay_bench.py [commits] [runs]
"""
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(os.environ.get("KW_BUILD", Path(__file__).resolve().parent.parent / "build" / "release"))
sys.path.insert(0, str(BUILD / os.environ.get("KW_MODULE_DIR", "python")))
import knotwarden as kw  # noqa: E402


def timed_open(path):
    start = time.perf_counter()
    s = kw.Store.open(path)
    elapsed = time.perf_counter() - start
    report = s.open_report()
    s.close()
    return elapsed, report["commits_replayed"]


def main():
    commits = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory(dir=os.environ.get("KW_BENCH_DIR")) as d:
        path = os.path.join(d, "s")
        # No checkpoint at the close: the next open replays what the thread
        # left, as after a run that ended without one.
        with kw.Store.create(path) as s:
            g = s.graph
            for i in range(commits):
                g.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
        opens = [timed_open(path) for _ in range(runs)]
        replayed = opens[0][1]
        floor_path = os.path.join(d, "f")
        with kw.Store.create(floor_path) as s:
            g = s.graph
            for i in range(commits):
                g.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
            s.checkpoint()
        floors = [timed_open(floor_path) for _ in range(runs)]
    t = [o[0] for o in opens]
    f = [o[0] for o in floors]
    per = [(a - min(f)) / max(replayed, 1) for a in t]
    print(f"{commits} one-vertex commits; {replayed} replayed at open; load average {os.getloadavg()[0]:.2f}")
    print(f"  open with replay   min {min(t) * 1e3:8.2f} ms  median {statistics.median(t) * 1e3:8.2f} ms")
    print(f"  open after a checkpoint min {min(f) * 1e3:8.2f} ms  median {statistics.median(f) * 1e3:8.2f} ms")
    print(f"  replay a commit    min {min(per) * 1e6:8.2f} us  median {statistics.median(per) * 1e6:8.2f} us")


if __name__ == "__main__":
    main()
