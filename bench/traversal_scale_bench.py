"""Traversal speed and graph memory at two sizes, measured from Python the way
users meet them: a skewed random graph (100k vertices / 1M edges and 1M /
10M; string ids, an integer `age` on every vertex, a double `weight` on every
edge) written as GraphML the way common Python graph libraries write it
(keys first, a `<data>` element per attribute on its own line, edges
without ids), loaded with `Graph.from_graphml`, queried through
`graph.execute`.

For each size it prints the resident bytes per edge once the graph is
loaded, then min and median wall time of each query, and writes the edges
as a binary file (little-endian uint32 source, target pairs) that
`kw_bench --benchmark_filter=BM_CsrYardstick` reads (KW_SCALE_EDGES names
it): a single-threaded loop over a compressed-sparse-row adjacency of the
same edges, the physical yardstick.

    KW_BUILD=build/release scripts/kw-python bench/traversal_scale_bench.py [small|large|both]

Generated files are kept in build/scale-bench and reused. Nothing is
asserted but the answers, which are checked against counts computed here
from the same edges.
"""

import array
import gc
import os
import random
import statistics
import sys
import time

import knotwarden as kw

SIZES = {"small": (100_000, 1_000_000), "large": (1_000_000, 10_000_000)}
ROUNDS = {"small": 15, "large": 7}
QUERIES = [
    ("two_hop", "g.v().out().out().count().next()"),
    ("three_hop", "g.v().out().out().out().count().next()"),
    ("dedup", "g.v().out().out().dedup().count().next()"),
    ("filtered", 'g.v().has("age", P.gt(30)).count().next()'),
    ("edge_weight", 'g.v().out_e().has("weight", P.gt(0.5)).in_v().out().count().next()'),
]


def generate(vertices, edges, seed=65):
    rng = random.Random(seed)
    ages = [18 + int(rng.random() * 60) for _ in range(vertices)]
    src = array.array("I", (int(vertices * rng.random() ** 3) for _ in range(edges)))
    dst = array.array("I", (int(vertices * rng.random()) for _ in range(edges)))
    weights = [rng.random() for _ in range(edges)]
    return ages, src, dst, weights


def write_graphml(path, ages, src, dst, weights):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write("<?xml version='1.0' encoding='utf-8'?>\n")
        f.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns" '
                'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                'xsi:schemaLocation="http://graphml.graphdrawing.org/xmlns '
                'http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd">\n')
        f.write('  <key id="d1" for="edge" attr.name="weight" attr.type="double" />\n')
        f.write('  <key id="d0" for="node" attr.name="age" attr.type="long" />\n')
        f.write('  <graph edgedefault="directed">\n')
        chunk = []
        for i, age in enumerate(ages):
            chunk.append(f'    <node id="{i}">\n      <data key="d0">{age}</data>\n    </node>\n')
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk.clear()
        for s, d, w in zip(src, dst, weights):
            chunk.append(f'    <edge source="{s}" target="{d}">\n      <data key="d1">{w!r}</data>\n    </edge>\n')
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
        f.write("  </graph>\n</graphml>\n")
    os.replace(path + ".tmp", path)


def expected_answers(vertices, ages, src, dst, weights):
    out_deg = [0] * vertices
    for s in src:
        out_deg[s] += 1
    two = sum(out_deg[d] for d in dst)
    # Walkers per vertex after one move: its in-degree.
    in_deg = [0] * vertices
    for d in dst:
        in_deg[d] += 1
    after_two = [0] * vertices
    for s, d in zip(src, dst):
        after_two[d] += in_deg[s]
    three = sum(after_two[s] for s in src)
    reached_two = len({d for s, d in zip(src, dst) if in_deg[s] > 0})
    heavy = sum(out_deg[d] for d, w in zip(dst, weights) if w > 0.5)
    return {"two_hop": two, "three_hop": three, "dedup": reached_two,
            "filtered": sum(1 for a in ages if a > 30), "edge_weight": heavy}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def timed(fn, rounds):
    times = []
    answer = None
    for _ in range(rounds):
        t = time.perf_counter()
        answer = fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times), answer


def run_size(name, scratch):
    vertices, edges = SIZES[name]
    base = os.path.join(scratch, f"{name}")
    graphml, binary = base + ".graphml", base + ".edges"
    t = time.perf_counter()
    ages, src, dst, weights = generate(vertices, edges)
    expected = expected_answers(vertices, ages, src, dst, weights)
    if not os.path.exists(graphml):
        write_graphml(graphml, ages, src, dst, weights)
    if not os.path.exists(binary):
        pairs = array.array("I", bytes(8 * edges))
        pairs[0::2] = src
        pairs[1::2] = dst
        with open(binary + ".tmp", "wb") as f:
            pairs.tofile(f)
        os.replace(binary + ".tmp", binary)
    del ages, src, dst, weights
    gc.collect()
    print(f"{name}: {vertices} vertices, {edges} edges (generated in {time.perf_counter() - t:.1f} s)")
    before = resident_bytes()
    t = time.perf_counter()
    g = kw.Graph.from_graphml(graphml)
    load = time.perf_counter() - t
    after = resident_bytes()
    print(f"  load {load:.1f} s ({(vertices + edges) / load / 1e6:.2f} M elements/s); resident "
          f"{after / 1e6:.0f} MB, {(after - before) / edges:.0f} bytes per edge over the process before "
          f"({after / edges:.0f} of the whole process)")
    g.set_limits(unlimited=True)
    print(f"  {'query':<12} {'min ms':>10} {'median ms':>10}  answer")
    for qname, text in QUERIES:
        best, median, answer = timed(lambda: g.execute(text), ROUNDS[name])
        ok = "" if answer == expected[qname] else f"  WRONG, expected {expected[qname]}"
        print(f"  {qname:<12} {best * 1e3:10.2f} {median * 1e3:10.2f}  {answer}{ok}")
    print(f"  yardstick: KW_SCALE_EDGES={binary} build/release/bench/kw_bench --benchmark_filter=BM_CsrYardstick")


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "both"
    scratch = os.environ.get("KW_SCALE_SCRATCH", "build/scale-bench")
    os.makedirs(scratch, exist_ok=True)
    print(f"load average {os.getloadavg()[0]:.2f}")
    for name in (["small", "large"] if which == "both" else [which]):
        run_size(name, scratch)


if __name__ == "__main__":
    main()
