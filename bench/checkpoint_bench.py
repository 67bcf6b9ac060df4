"""Checkpoints against graph.save, and Store.open after a run of small
commits, on the graphs of scripts/peer-compare/python_side_by_side.py
(100k/1M and 1M/10M: string ids, `age` on vertices, a double per edge),
in one run:

- graph.save of the graph loaded from GraphML (the yardstick);
- the first store.checkpoint() after store.graph.import_graphml into a new
  store, and its peak resident memory against the graph's (measured in a
  child process, the peak reset after the import);
- a later checkpoint after one small commit;
- Store.open of the store after N small durable commits, the checkpoint
  thread running as it does by default;
- Graph.load of the saved graph (elements/s) and the resident memory a
  load adds against a load from GraphML (each in a child process).

Min and median of --rounds, and the load average before and after. Run with
KW_BUILD=build/release scripts/kw-python bench/checkpoint_bench.py
[--size small|large|both] [--rounds N] [--commits N] [--commit-threads K]
[--open-rounds N] [--open-only]. The generated files
go under build/bench-scratch (kept between runs)."""

import argparse
import multiprocessing as mp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts" / "peer-compare"))
import python_side_by_side as side  # noqa: E402

import knotwarden as kw  # noqa: E402


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def hwm_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_hwm():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def stats(xs):
    return f"min {min(xs):.3f} s, median {statistics.median(xs):.3f} s"


def first_checkpoint_child(graphml, folder, out):
    path = os.path.join(folder, "store")
    with kw.Store.create(path) as store:
        store.graph.import_graphml(str(graphml))
        held = rss_mib()
        reset_hwm()
        t = time.perf_counter()
        store.checkpoint()
        first = time.perf_counter() - t
        peak = hwm_mib()
        store.graph.execute('g.v(a).property("age", 1).iterate()', {"a": "0"})
        t = time.perf_counter()
        store.checkpoint()
        later = time.perf_counter() - t
    out.put((first, later, held, peak))


def in_child(fn, *args):
    q = mp.get_context("fork").Queue()
    p = mp.get_context("fork").Process(target=fn, args=(*args, q))
    p.start()
    r = q.get()
    p.join()
    return r


RESIDENT = """
import sys, time
import knotwarden as kw
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20
before = rss()
t = time.perf_counter()
g = kw.Graph.from_graphml(sys.argv[2]) if sys.argv[1] == "graphml" else kw.Graph.load(sys.argv[2])
took = time.perf_counter() - t
print(took, rss() - before)
"""


def resident(kind, path):
    """Load time and the resident memory the load adds, in a fresh process
    (a forked child would reuse what its parent freed)."""
    out = subprocess.run([sys.executable, "-c", RESIDENT, kind, str(path)], check=True, capture_output=True, text=True)
    took, added = out.stdout.split()
    return float(took), float(added)


def open_after_commits(graph, folder, commits, threads=1):
    """Store.open after `commits` small durable commits, made from `threads`
    store.graph objects of the store side by side (a long history is made in
    a fraction of the time; what an open replays is the same)."""
    path = os.path.join(folder, "history")
    with kw.Store.create(path) as store:
        g = store.graph
        g.import_graphml(str(graph))
        store.checkpoint()
    t = time.perf_counter()
    with kw.Store.open(path) as store:
        fresh = time.perf_counter() - t
        graphs = [store.graph for _ in range(threads)]

        def commit(k):
            for i in range(k, commits, threads):
                graphs[k].execute('g.add_v("c").property(T.id, i).iterate()', {"i": "c%d" % i})

        workers = [threading.Thread(target=commit, args=(k,)) for k in range(threads)]
        t = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        commit_s = time.perf_counter() - t
    t = time.perf_counter()
    with kw.Store.open(path) as store:
        opened = time.perf_counter() - t
        replayed = store.open_report()["commits_replayed"]
        store.checkpoint()
    # The same store with nothing to replay: what loading its newest
    # snapshot costs after that history.
    t = time.perf_counter()
    with kw.Store.open(path):
        settled = time.perf_counter() - t
    shutil.rmtree(path)
    return commit_s, opened, replayed, fresh, settled


def run_size(scratch, name, rounds, commits, commit_threads=1, open_rounds=1, open_only=False):
    vertices, edges = side.SIZES[name]
    graphml, _ = side.prepare(scratch, name, vertices, edges)
    print(f"\n[{name}] {vertices:,} vertices, {edges:,} draws; load average {os.getloadavg()}")
    if not open_only:
        g = kw.Graph.from_graphml(str(graphml))
        elements = g.execute("g.v().count().next()") + g.execute("g.e().count().next()")
    with tempfile.TemporaryDirectory(dir=scratch) as d:
        if not open_only:
            saves = []
            for _ in range(rounds):
                p = os.path.join(d, "saved.kpack")
                t = time.perf_counter()
                g.save(p)
                saves.append(time.perf_counter() - t)
                os.remove(p)
            saved = os.path.join(d, "loaded.kpack")
            g.save(saved)
            del g
            print(f"graph.save: {stats(saves)} ({elements / min(saves) / 1e6:.2f}M elements/s at the min)")
            loads = [resident("load", saved) for _ in range(rounds)]
            _, from_graphml = resident("graphml", graphml)
            load_s = [x[0] for x in loads]
            print(f"Graph.load: {stats(load_s)} ({elements / min(load_s) / 1e6:.2f}M elements/s at the min); "
                  f"resident {loads[0][1]:.0f} MiB against {from_graphml:.0f} MiB from GraphML")
            os.remove(saved)
            firsts, laters, ratios = [], [], []
            for _ in range(rounds):
                first, later, held, peak = in_child(first_checkpoint_child, graphml, d)
                shutil.rmtree(os.path.join(d, "store"))
                firsts.append(first)
                laters.append(later)
                ratios.append(peak / held)
            print(f"first checkpoint after import_graphml: {stats(firsts)}; "
                  f"{min(firsts) / min(saves):.2f}x / {statistics.median(firsts) / statistics.median(saves):.2f}x the save "
                  f"(min / median); peak {min(ratios):.2f}-{max(ratios):.2f}x the resident graph")
            print(f"checkpoint after one more commit: {stats(laters)}")
        if commits:
            opens = []
            for _ in range(open_rounds):
                commit_s, opened, replayed, fresh, settled = open_after_commits(graphml, d, commits, commit_threads)
                opens.append(opened)
                print(f"Store.open after {commits:,} small commits from {commit_threads} thread(s) "
                      f"({commit_s:.1f} s of commits): {opened:.3f} s, {replayed:,} commits replayed; "
                      f"right after the import's checkpoint {fresh:.3f} s, after one more checkpoint {settled:.3f} s; "
                      f"load average {os.getloadavg()}", flush=True)
            print(f"Store.open after {commits:,} small commits: {stats(opens)}")
    print(f"load average after: {os.getloadavg()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=["small", "large", "both"], default="small")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--commits", type=int, default=20000)
    parser.add_argument("--commit-threads", type=int, default=1)
    parser.add_argument("--open-rounds", type=int, default=1)
    parser.add_argument("--open-only", action="store_true", help="only Store.open after --commits")
    args = parser.parse_args()
    scratch = REPO / "build" / "bench-scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    for name in (["small", "large"] if args.size == "both" else [args.size]):
        run_size(scratch, name, args.rounds, args.commits, args.commit_threads, args.open_rounds, args.open_only)


if __name__ == "__main__":
    main()
