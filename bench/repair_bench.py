"""Repair of a damaged store from Python: wall time and peak memory of
`store.repair_to`, each run in a fresh process, against the size of the
graph (nothing asserted).

The store is built the way users build one: commits through Python (the
vertices, then the edges in batches), a checkpoint half-way and one at the
end, and a few commits after it, so the WAL holds records past the newest
snapshot. Then one vertex chunk of the newest snapshot and one WAL record
after it are damaged: the repair rebuilds the chunk's id range from the
older snapshot plus the WAL and loses the damaged record's commit.

  bench/repair_bench.py build DIR [vertices] [edges]
  bench/repair_bench.py repair DIR OUT          (one run; prints a JSON line)
  bench/repair_bench.py compare DIR BUILD... [--rounds N]

`compare` runs `repair` in a fresh interpreter for each build directory in
turn (KW_BUILD=<build> scripts/kw-python), the builds alternating, and
prints each run's seconds and ru_maxrss next to a fresh process that
only opens the store. Use release builds.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BATCH = 5000  # well under the script operation limit


def flip_byte(path, where):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[int((len(data) - 1) * where)] ^= 0x20
        f.seek(0)
        f.write(bytes(data))


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def store_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def add_edges(g, vertices, first, count):
    # Parameters are scalars: each batch spreads its edges over the vertices
    # by two strides that share no factor with the vertex count.
    for start in range(first, first + count, BATCH):
        n = min(BATCH, first + count - start)
        g.execute('for i in s..e { g.add_e("l").from(__.v(i * 7919 % n)).to(__.v(i * 104729 % n))'
                  '.property("w", i).iterate(); }', {"s": start, "e": start + n, "n": vertices}, atomic=True)


def build(path, vertices, edges):
    import knotwarden as kw

    start = time.perf_counter()
    with kw.Store.create(path) as store:
        g = store.graph
        for first in range(0, vertices, BATCH):
            g.execute('for i in s..e { g.add_v("n").property(T.id, i).property("k", i).iterate(); }',
                      {"s": first, "e": min(vertices, first + BATCH)}, atomic=True)
        add_edges(g, vertices, 0, edges // 2)
        store.checkpoint()
        add_edges(g, vertices, edges // 2, edges - edges // 2)
        newest = store.checkpoint()["commit_seq"]
        for i in range(5):
            g.execute('g.v(x).property("after", 1).iterate()', {"x": str(i)}, atomic=True)
    built = time.perf_counter() - start
    snap = os.path.join(path, "snapshots", "%020d" % newest)
    chunk = sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0]
    flip_byte(os.path.join(snap, chunk), 0.5)
    wal = os.path.join(path, "wal")
    flip_byte(os.path.join(wal, sorted(os.listdir(wal))[-1]), 0.6)
    info = {"vertices": vertices, "edges": edges, "build_s": round(built, 1), "store_bytes": store_bytes(path),
            }
    with open(path + ".json", "w") as f:
        json.dump(info, f)
    print(json.dumps(info))


def open_only(path):
    import knotwarden as kw

    base = peak_kib()
    start = time.perf_counter()
    with kw.Store.open(path) as store:
        n = store.graph.execute("g.v().count().next()")
    print(json.dumps({"seconds": round(time.perf_counter() - start, 2), "maxrss_kib": peak_kib(),
                      "import_kib": base, "vertices": n}))


def repair(path, out):
    import knotwarden as kw

    base = peak_kib()
    start = time.perf_counter()
    with kw.Store.open(path) as store:
        opened = time.perf_counter() - start
        r = store.repair_to(out)
    took = time.perf_counter() - start
    lost = [x for x in r["report"].splitlines() if x.startswith(("  lost ", "  repaired "))]
    print(json.dumps({"open_s": round(opened, 2), "total_s": round(took, 2), "maxrss_kib": peak_kib(),
                      "import_kib": base, "commit_seq": r["commit_seq"], "lines": lost}))


def compare(path, builds, rounds):
    with open(path + ".json") as f:
        info = json.load(f)
    print("graph: %(vertices)d vertices, %(edges)d edges, %(store_bytes)d bytes on disk" % info)
    # The graph's size as a user meets it: a fresh process that only opens
    # the store. It is started here, from a small parent, since a child's
    # ru_maxrss starts from what its parent held when it forked.
    env = dict(os.environ, KW_BUILD=os.path.abspath(builds[-1]), KW_MODULE_DIR="python")
    opened = json.loads(subprocess.run([os.path.join(ROOT, "scripts", "kw-python"), __file__, "open", path], env=env,
                                       check=True, capture_output=True, text=True).stdout)
    info["open"] = opened
    print("open of the damaged store alone: %.2f s, maxrss %d KiB" % (opened["seconds"], opened["maxrss_kib"]))
    out = path + ".repaired"
    for n in range(rounds):
        for b in builds:
            shutil.rmtree(out, ignore_errors=True)
            env = dict(os.environ, KW_BUILD=os.path.abspath(b), KW_MODULE_DIR="python")
            run = subprocess.run([os.path.join(ROOT, "scripts", "kw-python"), __file__, "repair", path, out],
                                 env=env, check=True, capture_output=True, text=True)
            r = json.loads(run.stdout)
            print("round %d %s: open %.2f s, open+repair %.2f s, maxrss %d KiB (%.2fx the open), commit %d" %
                  (n + 1, b, r["open_s"], r["total_s"], r["maxrss_kib"], r["maxrss_kib"] / info["open"]["maxrss_kib"],
                   r["commit_seq"]))
            if n == 0:
                for line in r["lines"]:
                    print("   " + line)
    shutil.rmtree(out, ignore_errors=True)


def main(argv):
    if argv[0] == "build":
        build(argv[1], int(argv[2]) if len(argv) > 2 else 100000, int(argv[3]) if len(argv) > 3 else 1000000)
    elif argv[0] == "open":
        open_only(argv[1])
    elif argv[0] == "repair":
        repair(argv[1], argv[2])
    elif argv[0] == "compare":
        rounds = 3
        rest = argv[2:]
        if "--rounds" in rest:
            i = rest.index("--rounds")
            rounds = int(rest[i + 1])
            rest = rest[:i] + rest[i + 2:]
        compare(argv[1], rest, rounds)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
