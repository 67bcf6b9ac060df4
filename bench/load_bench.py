#!/usr/bin/python3
"""Loading speed from Python: `Graph.from_graphml`, `Graph.from_graphson`
and `Graph.load` of a skewed random graph (1M vertices / 10M edge draws by
default, string ids, an integer `age` on every vertex, a double `weight` on
every edge), the GraphML file NetworkX's write_graphml writes for the DiGraph
(through scripts/peer-compare/python_side_by_side.py), the GraphSON
file the graph's own export, the packed snapshot its own `graph.save`; and
`graph.save` itself, of the snapshot's graph (`save` below, the time of the
save alone). Each load runs in a fresh process; the builds given
alternate, round after round, so that the machine's load falls on each
alike. Per build and format it prints min and median wall time, elements
per second at the min and the median, the graph's resident size and the
peak over the process's start as a multiple of it, the cores the load kept
busy (the process's CPU time over its wall time), with the load average of
each round; load_shapes.py also prints the machine's memory pressure during
each load (load_and_pressure).

    bench/load_bench.py [--size small|large] [--rounds N] [--files DIR] MODULE_DIR [MODULE_DIR ...]

MODULE_DIR is a folder holding knotwarden.abi3.so (build/release/python).
The files are written once into DIR (default build/load-bench) and reused.
Nothing is asserted; figures only.
"""

import argparse
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts" / "peer-compare"))

SIZES = {"tiny": (10_000, 100_000), "small": (100_000, 1_000_000), "large": (1_000_000, 10_000_000)}

CHILD = r"""
import os, resource, sys, time
sys.path.insert(0, sys.argv[1])
import knotwarden as kw
def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
def vmstat():
    with open("/proc/vmstat") as f:
        return {k: int(v) for k, v in (line.split() for line in f)}
pressure = ("pgscan_direct", "compact_stall", "thp_fault_fallback")
with open("/proc/meminfo") as f:
    available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
before = kib("VmRSS")
machine = vmstat()
t = time.perf_counter()
c = cpu()
own = time.thread_time()
g = getattr(kw.Graph, sys.argv[2] if sys.argv[2] != "save" else "load")(sys.argv[3])
wall = time.perf_counter() - t
busy = cpu() - c
own = time.thread_time() - own
if sys.argv[2] == "save":
    machine = vmstat()
    t = time.perf_counter()
    c = cpu()
    own = time.thread_time()
    g.save(sys.argv[3] + ".resaved")
    wall = time.perf_counter() - t
    busy = cpu() - c
    own = time.thread_time() - own
    os.remove(sys.argv[3] + ".resaved")
machine_after = vmstat()
g.set_limits(unlimited=True)
elements = g.execute("g.v().count().next()") + g.execute("g.e().count().next()")
print(wall, before, kib("VmRSS"), kib("VmHWM"), elements, busy, available,
      *(machine_after.get(k, 0) - machine.get(k, 0) for k in pressure), own)
"""


def prepare(folder, size, module_dir):
    import python_side_by_side as peer  # noqa: E402 (the generator only)
    folder.mkdir(parents=True, exist_ok=True)
    graphml, graphson, kpack = folder / f"{size}.graphml", folder / f"{size}.graphson", folder / f"{size}.kpack"
    if not graphml.exists():
        ages, ends = peer.generate(*SIZES[size], 2024)
        peer.write_networkx_graphml(str(graphml) + ".tmp", ages, ends)
        os.replace(str(graphml) + ".tmp", graphml)
    if not graphson.exists():
        script = ("import sys; sys.path.insert(0, sys.argv[1]); import knotwarden as kw; "
                  "kw.Graph.from_graphml(sys.argv[2]).export_graphson(sys.argv[3])")
        subprocess.run([sys.executable, "-c", script, module_dir, str(graphml), str(graphson) + ".tmp"], check=True)
        os.replace(str(graphson) + ".tmp", graphson)
    if not kpack.exists():
        script = ("import sys; sys.path.insert(0, sys.argv[1]); import knotwarden as kw; "
                  "kw.Graph.from_graphml(sys.argv[2]).save(sys.argv[3])")
        subprocess.run([sys.executable, "-c", script, module_dir, str(graphml), str(kpack) + ".tmp"], check=True)
        os.replace(str(kpack) + ".tmp", kpack)
    return {"from_graphml": graphml, "from_graphson": graphson, "load": kpack, "save": kpack}


def load_and_pressure(module_dir, constructor, path):
    """load_once's figures with the calling thread's share of the
    process's CPU time, and the machine's memory at the load: what was
    available at its start (MiB), and while it ran the pages the kernel
    reclaimed and the compactions it made on the faulting threads (any
    process's), and the huge-page faults that fell back to small pages.
    The same load runs 1.5-2x slower on a machine short of free memory,
    with or without a peer's run before it: these say which rounds were."""
    out = subprocess.run([sys.executable, "-c", CHILD, module_dir, constructor, str(path)],
                         capture_output=True, text=True, check=True).stdout.split()
    wall, before, after, peak, elements = float(out[0]), int(out[1]), int(out[2]), int(out[3]), int(out[4])
    # The calling thread's share of the CPU the process took: the reader
    # of a load, whose work no helper can take.
    figures = (wall, (after - before) / 2**20, (peak - before) / 2**20, elements, float(out[5]) / wall,
               float(out[10]) / max(float(out[5]), 1e-9))
    pressure = {"available MiB": int(out[6]) // 2**20, "reclaimed MiB": int(out[7]) * 4096 // 2**20,
                "compactions": int(out[8]), "huge-page fallbacks": int(out[9])}
    return figures, pressure


def load_once(module_dir, constructor, path):
    return load_and_pressure(module_dir, constructor, path)[0][:5]


def pressure_text(p):
    return (f"{p['available MiB']} MiB available, {p['reclaimed MiB']} MiB reclaimed, "
            f"{p['compactions']} compactions, {p['huge-page fallbacks']} huge-page fallbacks")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", choices=sorted(SIZES), default="large")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=Path, default=ROOT / "build" / "load-bench")
    parser.add_argument("--only", help="comma-separated: from_graphml,from_graphson,load,save")
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args()
    files = prepare(args.files, args.size, args.modules[0])
    if args.only:
        files = {k: v for k, v in files.items() if k in args.only.split(",")}
    results = {(m, c): [] for m in args.modules for c in files}
    for r in range(args.rounds):
        for constructor, path in files.items():
            for module in args.modules:
                load = os.getloadavg()[0]
                wall, held, peak, elements, cores = load_once(module, constructor, path)
                results[(module, constructor)].append((wall, held, peak, elements, load, cores))
                print(f"round {r + 1} {constructor:<14} {module}: {wall:.2f} s, graph {held:.0f} MiB, "
                      f"peak {peak / held:.2f}x, {cores:.1f} cores busy, load {load:.1f}", flush=True)
    print(f"\n| format | build | min s | median s | M elements/s (min / median) | graph MiB | peak / graph | cores busy | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (module, constructor), runs in results.items():
        walls = [x[0] for x in runs]
        elements = runs[0][3]
        loads = [x[4] for x in runs]
        print(f"| {constructor} | {module} | {min(walls):.2f} | {statistics.median(walls):.2f} | "
              f"{elements / min(walls) / 1e6:.2f} / {elements / statistics.median(walls) / 1e6:.2f} | "
              f"{statistics.median(x[1] for x in runs):.0f} | "
              f"{max(x[2] / x[1] for x in runs):.2f} | {statistics.median(x[5] for x in runs):.1f} | "
              f"{min(loads):.0f}-{max(loads):.0f} |")


if __name__ == "__main__":
    main()
