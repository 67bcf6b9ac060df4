"""Commit latency while an encoding checkpoint runs, on the graphs of
scripts/peer-compare/python_side_by_side.py (100k/1M and 1M/10M).

Each round imports the GraphML file into a new store, then checkpoints it
from the main thread (the first checkpoint after an import encodes the
loaded graph; the import may already have woken the checkpoint thread,
which encodes it instead) while a second thread makes small durable
commits one after another from the end of the import. Reported per round:
the time from the import's end to the checkpoint's, the longest commit in
that window (how long commits were held up) and the process's peak
resident set in that window beside the graph's own (what the import left
resident); then min and median over --rounds, and the load average before
and after. A commit alone (after
the checkpoint) is measured beside it as the yardstick.

With --background, each round instead commits from the main thread for
--window seconds after the import and makes no checkpoint of its own: the
store's checkpoint thread then takes the first checkpoint (it encodes the
imported graph) and later ones by the record bound, and the round reports
the longest commit in the window.

Run with KW_BUILD=build/release scripts/kw-python
bench/checkpoint_commit_latency.py [--size small|large|both] [--rounds N]
[--background [--window S]]."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts" / "peer-compare"))
import python_side_by_side as side  # noqa: E402

import knotwarden as kw  # noqa: E402

COMMIT = 'g.add_v("c").property(T.id, i).iterate()'


def resident_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak():
    # Writing 5 to clear_refs starts the peak resident set (VmHWM) afresh.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


GRAPH_MB = {}


def one_round(graphml, folder, r):
    path = os.path.join(folder, "store%d" % r)
    base = resident_mb("VmRSS")
    with kw.Store.create(path) as store:
        g = store.graph
        g.import_graphml(str(graphml))
        # The first round's import stands for the graph's size: later
        # rounds import into memory the earlier ones freed.
        graph_mb = GRAPH_MB.setdefault(graphml, resident_mb("VmRSS") - base)
        reset_peak()
        # The import's commit may already have woken the checkpoint thread,
        # which then encodes; the window runs from here to the end of the
        # explicit checkpoint, so it holds whichever encode runs.
        c0 = time.perf_counter()
        done = threading.Event()
        spans = []  # (start, end) of each commit

        def committer():
            n = 0
            while not done.is_set():
                t = time.perf_counter()
                g.execute(COMMIT, {"i": "b%d" % n})
                spans.append((t, time.perf_counter()))
                n += 1

        th = threading.Thread(target=committer)
        th.start()
        store.checkpoint()
        c1 = time.perf_counter()
        peak_mb = resident_mb("VmHWM") - base
        done.set()
        th.join()
        alone = []
        for i in range(50):
            t = time.perf_counter()
            g.execute(COMMIT, {"i": "a%d" % i})
            alone.append(time.perf_counter() - t)
    shutil.rmtree(path)
    overlapping = [e - s for s, e in spans if e > c0 and s < c1]
    return (c1 - c0, max(overlapping) if overlapping else 0.0, len(overlapping), statistics.median(alone),
            peak_mb / graph_mb if graph_mb > 0 else 0.0, graph_mb)


def background_round(graphml, folder, r, window):
    path = os.path.join(folder, "store%d" % r)
    with kw.Store.create(path) as store:
        g = store.graph
        g.import_graphml(str(graphml))
        t0 = time.perf_counter()
        worst, n = 0.0, 0
        while time.perf_counter() - t0 < window:
            t = time.perf_counter()
            g.execute(COMMIT, {"i": "b%d" % n})
            worst = max(worst, time.perf_counter() - t)
            n += 1
        snapshots = len(store.snapshots()) - 1
    shutil.rmtree(path)
    return worst, n, snapshots


def main_background(args, names, scratch):
    for name in names:
        vertices, edges = side.SIZES[name]
        graphml, _ = side.prepare(scratch, name, vertices, edges)
        worst = []
        with tempfile.TemporaryDirectory(dir=scratch) as folder:
            for r in range(args.rounds):
                w, n, k = background_round(graphml, folder, r, args.window)
                worst.append(w)
                print(f"  {name} round {r}: longest commit {w * 1e3:.1f} ms of {n} commits in {args.window:.0f} s, "
                      f"{k} checkpoints by the store's thread (load {os.getloadavg()[0]:.1f})", flush=True)
        print(f"{name}: longest commit while the store's thread checkpoints: min {min(worst):.3f} s, "
              f"median {statistics.median(worst):.3f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="small", choices=["small", "large", "both"])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--background", action="store_true")
    ap.add_argument("--window", type=float, default=10.0)
    args = ap.parse_args()
    scratch = REPO / "build" / "bench-scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    names = ["small", "large"] if args.size == "both" else [args.size]
    print("load average before:", os.getloadavg())
    if args.background:
        main_background(args, names, scratch)
        print("load average after:", os.getloadavg())
        return
    for name in names:
        vertices, edges = side.SIZES[name]
        graphml, _ = side.prepare(scratch, name, vertices, edges)
        rows = []
        with tempfile.TemporaryDirectory(dir=scratch) as folder:
            for r in range(args.rounds):
                rows.append(one_round(graphml, folder, r))
                ck, worst, n, alone, peak, graph_mb = rows[-1]
                print(f"  {name} round {r}: checkpoint {ck:.3f} s, longest overlapping commit {worst * 1e3:.1f} ms "
                      f"({n} commits overlapped), a commit alone {alone * 1e3:.2f} ms, peak resident "
                      f"{peak:.2f}x the graph's {graph_mb:.0f} MB (load {os.getloadavg()[0]:.1f})", flush=True)
        for label, i in (("checkpoint", 0), ("longest overlapping commit", 1)):
            xs = [row[i] for row in rows]
            print(f"{name}: {label}: min {min(xs):.3f} s, median {statistics.median(xs):.3f} s")
        xs = [row[3] for row in rows]
        print(f"{name}: a commit alone: min {min(xs) * 1e3:.2f} ms, median {statistics.median(xs) * 1e3:.2f} ms")
        xs = [row[4] for row in rows]
        print(f"{name}: peak resident during the checkpoint over the graph's: min {min(xs):.2f}x, "
              f"median {statistics.median(xs):.2f}x")
    print("load average after:", os.getloadavg())


if __name__ == "__main__":
    main()
