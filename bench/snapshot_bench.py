"""Packed snapshots from Python, side by side with GraphSON in one run, on the
graph of bench/io_bench.cpp: 1M vertices and 10M edges (a person or thing
label, a name and an age per vertex, one of three labels per edge and a
weight on every tenth; edge ends drawn with a fixed seed).

The graph comes from a GraphML file this script writes (Graph.from_graphml,
not timed). Then, each once: g.export_graphson and Graph.from_graphson (the
yardstick), g.save and Graph.load. Figures: elements (vertices plus edges)
per second of wall time, file bytes per edge, and the peak memory of a load
measured in a fresh process (its highest resident size above the level
before the load, over what it holds once the load is done). Nothing is
asserted.

Run against the release build: KW_BUILD=build/release scripts/kw-python
bench/snapshot_bench.py (`make bench` runs it too). KW_IO_BENCH_DIVISOR=10
runs a tenth of the graph.
"""

import os
import random
import subprocess
import sys
import tempfile
import time

import knotwarden as kw

DIVISOR = max(1, int(os.environ.get("KW_IO_BENCH_DIVISOR", "1")))
VERTICES = 1_000_000 // DIVISOR
EDGES = 10_000_000 // DIVISOR

LOAD_CHILD = r"""
import resource, sys, time
import knotwarden as kw

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

# The high-water mark of this process's own memory: getrusage's ru_maxrss
# survives execve, so in a child it can be the parent's.
def high_water():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")

before = rss()
start = time.perf_counter()
g = kw.Graph.load(sys.argv[1])
wall = time.perf_counter() - start
after = rss()
peak = high_water()
print(wall, before, after, peak, g.execute("g.E().count().next()"))
"""


def write_graphml(path):
    rng = random.Random(42)
    labels = ("knows", "created", "likes")
    with open(path, "w") as f:
        f.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                '<key id="labelV" for="node" attr.name="labelV" attr.type="string"/>'
                '<key id="name" for="node" attr.name="name" attr.type="string"/>'
                '<key id="age" for="node" attr.name="age" attr.type="long"/>'
                '<key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>'
                '<key id="weight" for="edge" attr.name="weight" attr.type="double"/>'
                '<graph id="G" edgedefault="directed">')
        step = 100_000
        for lo in range(0, VERTICES, step):
            f.write("".join(
                f'<node id="{i}"><data key="labelV">{"person" if i % 2 == 0 else "thing"}</data>'
                f'<data key="name">name-{i}</data><data key="age">{i % 90}</data></node>'
                for i in range(lo, min(lo + step, VERTICES))))
        for lo in range(0, EDGES, step):
            parts = []
            for i in range(lo, min(lo + step, EDGES)):
                weight = f'<data key="weight">{(i % 100) / 8}</data>' if i % 10 == 0 else ""
                parts.append(f'<edge id="e{i}" source="{rng.randrange(VERTICES)}" target="{rng.randrange(VERTICES)}">'
                             f'<data key="labelE">{labels[i % 3]}</data>{weight}</edge>')
            f.write("".join(parts))
        f.write("</graph></graphml>")


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    items = VERTICES + EDGES
    with tempfile.TemporaryDirectory(prefix="kw_snapshot_bench_") as folder:
        graphml = os.path.join(folder, "g.graphml")
        graphson = os.path.join(folder, "g.json")
        kpack = os.path.join(folder, "g.kpack")
        write_graphml(graphml)
        g = kw.Graph.from_graphml(graphml)
        os.remove(graphml)
        rows = []
        wall, _ = timed(lambda: g.export_graphson(graphson))
        rows.append(("GraphSON export", wall, os.path.getsize(graphson)))
        wall, back = timed(lambda: kw.Graph.from_graphson(graphson))
        rows.append(("GraphSON load", wall, os.path.getsize(graphson)))
        del back
        os.remove(graphson)
        wall, _ = timed(lambda: g.save(kpack))
        rows.append(("graph.save", wall, os.path.getsize(kpack)))
        wall, back = timed(lambda: kw.Graph.load(kpack))
        rows.append(("Graph.load", wall, os.path.getsize(kpack)))
        assert back.execute("g.E().count().next()") == EDGES
        del back, g
        child = subprocess.run([sys.executable, "-c", LOAD_CHILD, kpack], capture_output=True, text=True,
                               env=os.environ, check=True)
        load_wall, before, after, peak, edges = child.stdout.split()
        assert int(edges) == EDGES
        print(f"{VERTICES} vertices, {EDGES} edges")
        print(f"{'':<18} {'seconds':>9} {'elements/s':>12} {'bytes/edge':>11}")
        for name, wall, size in rows:
            print(f"{name:<18} {wall:9.2f} {items / wall:12,.0f} {size / EDGES:11.1f}")
        held = int(after) - int(before)
        print(f"Graph.load in a fresh process: {float(load_wall):.2f} s, holds {held / 2**20:.0f} MiB, "
              f"peak {(int(peak) - int(before)) / 2**20:.0f} MiB above the start "
              f"({(int(peak) - int(before)) / held:.2f}x)")


if __name__ == "__main__":
    main()
