#!/usr/bin/python3
"""Where a loaded graph's resident bytes go, per edge.

Loads the GraphML file that python_side_by_side.py generates (string ids, an
integer `age` on every vertex, a double `weight` on every edge, NetworkX's
`DiGraph` layout) and two files cut from it: the same edges without their
weights, and the vertices alone. Each load runs in a fresh process, which
reports its resident set, what the C heap holds (in use and free, from
glibc's mallinfo2) and the graph's own estimate (`g.memory_usage()`) over
what the process held before the load. The differences between the three
give the share of the vertices, of the edges' structure and of the edges'
properties; the estimate's parts split each share into records and
adjacency, indexes and property maps, and the rest is what the heap adds
(block headers, rounding to its size classes, freed blocks it keeps).

    scripts/peer-compare/memory_accounting.py [--size small|large|both]

The module is taken from $KW_MODULE_DIR (default build/release/python);
nothing is asserted, figures only.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
import python_side_by_side as side  # noqa: E402

CHILD = r"""
import ctypes, json, os, sys
sys.path.insert(0, sys.argv[1])
import knotwarden as kw

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def now():
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    m = libc.mallinfo2()
    return {"resident": rss, "heap_in_use": m.uordblks + m.hblkhd, "heap_free": m.fordblks}

before = now()
g = kw.Graph.from_graphml(sys.argv[2])
g.set_limits(unlimited=True)
after = now()
usage = g.execute("g.memory_usage()")
out = {k: after[k] - before[k] for k in after}
for k in ("structure_bytes", "index_bytes", "property_bytes"):
    out[k] = usage[k]
out["vertices"] = g.execute("g.v().count().next()")
out["edges"] = g.execute("g.e().count().next()")
print(json.dumps(out))
"""


def cut(source, target, keep):
    """Copies the GraphML file line by line, keeping the lines `keep` accepts."""
    if target.exists():
        return
    part = target.with_suffix(".part")
    state = {}
    with open(source, encoding="utf-8") as src, open(part, "w", encoding="utf-8") as out:
        out.writelines(line for line in src if keep(line, state))
    os.replace(part, target)


def without_weights(line, state):
    return not line.startswith('  <data key="d1">')


def vertices_only(line, state):
    """The edges are written after every vertex; the closing tags end the file."""
    if line.startswith("<edge "):
        state["in_edges"] = True
    return not state.get("in_edges") or line.startswith("</graph>")


def measure(path):
    module_dir = str(ROOT / os.environ.get("KW_MODULE_DIR", "build/release/python"))
    out = subprocess.run([sys.executable, "-c", CHILD, module_dir, str(path)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def report(name, scratch):
    vertices, edges = side.SIZES[name]
    full, _ = side.prepare(scratch, name, vertices, edges)
    bare = full.with_name("graph-no-weights.graphml")
    alone = full.with_name("graph-vertices.graphml")
    cut(full, bare, without_weights)
    cut(full, alone, vertices_only)
    runs = {"full": measure(full), "no weights": measure(bare), "vertices": measure(alone)}
    e = runs["full"]["edges"]
    shares = {
        "vertices (records, ids, `age` maps)": runs["vertices"],
        "edge structure (records, adjacency, ids, label members)":
            {k: runs["no weights"][k] - runs["vertices"][k] for k in runs["full"]},
        "edge properties (one `weight` each)":
            {k: runs["full"][k] - runs["no weights"][k] for k in runs["full"]},
    }
    print(f"\n[{name}] {runs['full']['vertices']:,} vertices, {e:,} edges; bytes per edge")
    cols = ["resident", "heap in use", "heap free", "est. structure", "est. index", "est. props",
            "heap over est."]
    print(f"  {'share':<58}" + "".join(f"{c:>15}" for c in cols))
    for label, r in list(shares.items()) + [("total", runs["full"])]:
        est = r["structure_bytes"] + r["index_bytes"] + r["property_bytes"]
        row = [r["resident"], r["heap_in_use"], r["heap_free"], r["structure_bytes"], r["index_bytes"],
               r["property_bytes"], r["heap_in_use"] - est]
        print(f"  {label:<58}" + "".join(f"{x / e:>15.1f}" for x in row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=["small", "large", "both"], default="small")
    parser.add_argument("--scratch", default=str(ROOT / "build" / "peer-compare"))
    args = parser.parse_args()
    scratch = Path(args.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    for name in (["small", "large"] if args.size == "both" else [args.size]):
        report(name, scratch)


if __name__ == "__main__":
    main()
