#!/usr/bin/python3
"""GraphML and GraphSON loads on files of many shapes, each beside Kùzu's
COPY of the same data, in one run.

The data is the skewed random graph of scripts/peer-compare/
python_side_by_side.py (string vertex ids, an integer `age` on every vertex,
a double `weight` on every edge). The files are written from dimensions,
each varied on its own from a base shape (GraphML written here, edge ids
`e<n>`, labels in `labelV`/`labelE` keys, typed keys, elements in id order,
vertices before edges):

- edge ids: absent, decimal, `e<n>`, long text;
- labels: as data keys, or absent;
- keys: typed (`attr.type`) or untyped;
- order: sorted, or vertices and edges shuffled;
- edges before their vertices (GraphML allows it; our reader refuses an
  edge whose ends it has not read yet, and the table says so), or after;
- the writer: this script, NetworkX (`write_graphml` of a DiGraph, and of a
  MultiDiGraph at the smaller size), igraph (`write_graphml`), and our own
  export (GraphML, and GraphSON of two id forms: GraphSON has no common
  Python writer).

GraphSON files are also written here, a vertex a line with both copies of
each edge as the export writes them, from their own dimensions: edge ids
(absent, decimal, `e<n>`, long text), vertex ids (the numbers' text, as the
export writes them, or texts that are no number) and the lines' order
(by vertex, or shuffled).

Each file is loaded through `Graph.from_graphml` / `Graph.from_graphson` in
a fresh process (bench/load_bench.py's child: wall time, graph and peak
resident memory, the cores kept busy, the reading thread's share of the
CPU time), and Kùzu 0.11.3 (npm, into the
scratch folder) COPYs the same data from CSV (with the edge ids as a column
where the file has them), the driver of python_side_by_side.py; the rounds
alternate the two sides so that the machine's load falls on each alike.

    bench/load_shapes.py [--size small|large|both] [--rounds N] [--scratch DIR] [--only NAME,...] [--keep] [MODULE_DIR]

MODULE_DIR holds knotwarden.abi3.so (default build/release/python). Each
file is written into the scratch folder (default /tmp/kw-load-shapes) when
its shape's turn comes, loaded on both sides, and deleted before the next
(at 1M/10M the files of every shape come to 17 GB); `--keep` keeps them for
the next run, which reuses what it finds. No file is written with less than
4 GiB free on the scratch disk. Pin it (`taskset -c ...`); the load average is printed beside
every figure, and beside each round the machine's memory pressure while it
ran (memory available at its start, pages reclaimed and compactions made by
faulting threads, huge-page faults that fell back): on a machine short of
free memory the same load runs 1.5-2x slower, Kùzu's run before it or not.
Nothing is asserted; figures only.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, replace
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts" / "peer-compare"))
sys.path.insert(0, str(ROOT / "bench"))

SIZES = {"small": (100_000, 1_000_000), "large": (1_000_000, 10_000_000)}


@dataclass(frozen=True)
class Shape:
    writer: str = "here"  # here, networkx, networkx-multi, igraph, export
    fmt: str = "graphml"  # graphml, graphson
    edge_ids: str = "e"  # absent, decimal, e, long
    labels: bool = True
    typed: bool = True
    shuffled: bool = False
    edges_first: bool = False
    vertex_ids: str = "numbers"  # numbers, texts (GraphSON written here)

    def name(self):
        if self.writer == "here" and self.fmt == "graphson":
            parts = [f"ids={self.edge_ids}", f"vertex ids={self.vertex_ids}"]
            if self.shuffled:
                parts.append("shuffled")
            return "here graphson " + " ".join(parts)
        if self.writer != "here":
            return f"{self.writer} {self.fmt}" + (f" ids={self.edge_ids}" if self.writer == "export" else "")
        parts = [f"ids={self.edge_ids}", "labels" if self.labels else "no labels",
                 "typed" if self.typed else "untyped"]
        if self.shuffled:
            parts.append("shuffled")
        if self.edges_first:
            parts.append("edges first")
        return "here graphml " + " ".join(parts)

    def file(self):
        return self.name().replace(" ", "_").replace("=", "-") + (".graphml" if self.fmt == "graphml" else ".json")

    def peer_ids(self):
        """The edge ids the peer's copy carries: the file's own."""
        if self.writer in ("networkx", "networkx-multi", "igraph"):
            return "absent"
        return self.edge_ids


BASE = Shape()
SHAPES = [
    BASE,
    replace(BASE, edge_ids="absent"),
    replace(BASE, edge_ids="decimal"),
    replace(BASE, edge_ids="long"),
    replace(BASE, labels=False),
    replace(BASE, typed=False),
    replace(BASE, shuffled=True),
    replace(BASE, edges_first=True),
    Shape(writer="networkx", edge_ids="absent", labels=False),
    Shape(writer="networkx-multi", edge_ids="absent", labels=False),
    Shape(writer="igraph", edge_ids="absent", labels=False),
    Shape(writer="export", edge_ids="e"),
    Shape(writer="export", fmt="graphson", edge_ids="e"),
    Shape(writer="export", fmt="graphson", edge_ids="decimal"),
]
# GraphSON from its dimensions, each varied from decimal edge ids and
# numbered vertices (the export's own file).
GRAPHSON_BASE = Shape(fmt="graphson", edge_ids="decimal")
SHAPES += [GRAPHSON_BASE] + [replace(GRAPHSON_BASE, edge_ids=form) for form in ("absent", "e", "long")] + [
    replace(GRAPHSON_BASE, edge_ids=form, vertex_ids="texts") for form in ("decimal", "absent", "e", "long")] + [
    replace(GRAPHSON_BASE, vertex_ids="texts", shuffled=True)]
# NetworkX builds a MultiDiGraph's whole element tree in one call.
SMALL_ONLY = {"networkx-multi"}


def edge_id(form, k, s, d):
    if form == "decimal":
        return str(k)
    if form == "e":
        return f"e{k}"
    return f"urn:knotwarden-bench:edge:{s:08d}-{d:08d}-{k:010d}"


def write_here(path, shape, ages, ends):
    """GraphML as the shape says, written in large pieces."""
    vertex_order = list(range(len(ages)))
    edge_order = list(range(len(ends)))
    if shape.shuffled:
        rng = random.Random(7)
        rng.shuffle(vertex_order)
        rng.shuffle(edge_order)
    typed = lambda t: f' attr.type="{t}"' if shape.typed else ""  # noqa: E731
    with open(path, "w", encoding="utf-8") as out:
        out.write("<?xml version='1.0' encoding='utf-8'?>\n"
                  '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
                  f'<key id="age" for="node" attr.name="age"{typed("long")}/>\n'
                  f'<key id="w" for="edge" attr.name="weight"{typed("double")}/>\n')
        if shape.labels:
            out.write(f'<key id="lv" for="node" attr.name="labelV"{typed("string")}/>\n'
                      f'<key id="le" for="edge" attr.name="labelE"{typed("string")}/>\n')
        out.write('<graph id="G" edgedefault="directed">\n')
        vlabel = '<data key="lv">person</data>' if shape.labels else ""
        elabel = '<data key="le">knows</data>' if shape.labels else ""

        def vertices():
            for lo in range(0, len(vertex_order), 100_000):
                out.write("".join(f'<node id="{i}">{vlabel}<data key="age">{ages[i]}</data></node>\n'
                                  for i in vertex_order[lo:lo + 100_000]))

        def edges():
            for lo in range(0, len(edge_order), 100_000):
                chunk = []
                for k in edge_order[lo:lo + 100_000]:
                    s, d, w = ends[k]
                    eid = "" if shape.edge_ids == "absent" else f' id="{edge_id(shape.edge_ids, k, s, d)}"'
                    chunk.append(f'<edge{eid} source="{s}" target="{d}">{elabel}<data key="w">{w!r}</data></edge>\n')
                out.write("".join(chunk))

        if shape.edges_first:
            edges()
            vertices()
        else:
            vertices()
            edges()
        out.write("</graph>\n</graphml>\n")


def write_graphson_here(path, shape, ages, ends):
    """GraphSON a vertex a line, as the export writes it: each edge in its
    out-vertex's "outE" map and again in its in-vertex's "inE" map, with
    the ids, vertex names and line order the shape says."""
    n = len(ages)
    name = (lambda v: f"n{v}") if shape.vertex_ids == "texts" else str
    # The edges of each vertex as in-vertex: a counting sort by target (the
    # ends come grouped by source already).
    first_in = [0] * (n + 1)
    for _, d, _ in ends:
        first_in[d + 1] += 1
    for v in range(n):
        first_in[v + 1] += first_in[v]
    by_target = [0] * len(ends)
    at = first_in[:]
    for k, (_, d, _) in enumerate(ends):
        by_target[at[d]] = k
        at[d] += 1
    first_out = [0] * (n + 1)
    for s, _, _ in ends:
        first_out[s + 1] += 1
    for v in range(n):
        first_out[v + 1] += first_out[v]

    def copy(k, end_key, other):
        s, d, w = ends[k]
        eid = "" if shape.edge_ids == "absent" else f'"id":"{edge_id(shape.edge_ids, k, s, d)}",'
        return (f'{{{eid}"{end_key}":"{name(other)}","properties":'
                f'{{"weight":{{"@type":"g:Double","@value":{w!r}}}}}}}')

    order = list(range(n))
    if shape.shuffled:
        random.Random(7).shuffle(order)
    with open(path, "w", encoding="utf-8") as out:
        for lo in range(0, n, 50_000):
            lines = []
            for v in order[lo:lo + 50_000]:
                line = f'{{"id":"{name(v)}","label":"person"'
                ins = by_target[first_in[v]:first_in[v + 1]]
                if ins:
                    line += ',"inE":{"knows":[' + ",".join(copy(k, "outV", ends[k][0]) for k in ins) + "]}"
                if first_out[v] < first_out[v + 1]:
                    line += (',"outE":{"knows":[' +
                             ",".join(copy(k, "inV", ends[k][1]) for k in range(first_out[v], first_out[v + 1])) +
                             "]}")
                lines.append(line + f',"properties":{{"age":[{{"id":{{"@type":"g:Int64","@value":{v}}},'
                                    f'"value":{{"@type":"g:Int64","@value":{ages[v]}}}}}]}}}}\n')
            out.write("".join(lines))


def write_networkx_multi(path, ages, ends):
    import networkx as nx
    g = nx.MultiDiGraph()
    g.add_nodes_from((str(i), {"age": a}) for i, a in enumerate(ages))
    g.add_edges_from((str(s), str(d), {"weight": w}) for s, d, w in ends)
    nx.write_graphml(g, path)


def write_igraph(path, ages, ends):
    import igraph
    g = igraph.Graph(n=len(ages), edges=[(s, d) for s, d, _ in ends], directed=True)
    g.vs["age"] = ages
    g.es["weight"] = [w for _, _, w in ends]
    g.write_graphml(str(path))


def write_export(path, shape, module_dir, source):
    method = "export_graphml" if shape.fmt == "graphml" else "export_graphson"
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import knotwarden as kw; "
              f"kw.Graph.from_graphml(sys.argv[2]).{method}(sys.argv[3])")
    subprocess.run([sys.executable, "-c", script, module_dir, str(source), str(path)], check=True)


def write_csv(folder, form, ages, ends):
    """The peer's copy of the same data: vertices, and edges with the
    file's edge ids as a column where it has them."""
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "vertices.csv", "w") as out:
        out.write("id,age\n")
        out.writelines(f"{i},{a}\n" for i, a in enumerate(ages))
    with open(folder / "edges.csv", "w") as out:
        if form == "absent":
            out.write("src,dst,weight\n")
            out.writelines(f"{s},{d},{w!r}\n" for s, d, w in ends)
        else:
            out.write("src,dst,id,weight\n")
            out.writelines(f"{s},{d},{edge_id(form, k, s, d)},{w!r}\n" for k, (s, d, w) in enumerate(ends))


class Files:
    """The files of one size, each written when its shape's turn comes and
    deleted once no later shape reads it (as its own file or as the file an
    export turns), unless asked to keep them: at 1M/10M the files of every
    shape come to 17 GB. The peer's CSV copies go the same way."""

    # Below this much free disk no file is written.
    MIN_FREE = 4 << 30

    def __init__(self, scratch, size, module_dir, keep):
        self.folder = scratch / size
        self.folder.mkdir(parents=True, exist_ok=True)
        self.scratch, self.size, self.module_dir, self.keep = scratch, size, module_dir, keep
        self.data = None

    def the_data(self):
        import python_side_by_side as peer
        if self.data is None:
            self.data = peer.generate(*SIZES[self.size], 2024)
        return self.data

    def room(self, what):
        free = shutil.disk_usage(self.folder).free
        if free < self.MIN_FREE:
            sys.exit(f"{free / 2**30:.1f} GiB free on the scratch disk: not writing {what}")

    def shape_file(self, shape):
        """The shape's file, written now if it is not there."""
        import python_side_by_side as peer
        path = self.folder / shape.file()
        if path.exists():
            return path
        self.room(path)
        t = time.perf_counter()
        tmp = Path(str(path) + ".tmp")
        if shape.writer == "here" and shape.fmt == "graphson":
            write_graphson_here(tmp, shape, *self.the_data())
        elif shape.writer == "here":
            write_here(tmp, shape, *self.the_data())
        elif shape.writer == "networkx":
            peer.write_networkx_graphml(tmp, *self.the_data())
        elif shape.writer == "networkx-multi":
            write_networkx_multi(tmp, *self.the_data())
        elif shape.writer == "igraph":
            write_igraph(tmp, *self.the_data())
        else:
            write_export(tmp, shape, self.module_dir, self.shape_file(export_base(shape)))
        os.replace(tmp, path)
        print(f"[{self.size}] {shape.name()}: written in {time.perf_counter() - t:.1f} s, "
              f"{path.stat().st_size / 2**20:.0f} MiB, {shutil.disk_usage(self.folder).free / 2**30:.0f} GiB free",
              flush=True)
        return path

    def csv(self, form):
        folder = self.scratch / f"{self.size}-ids-{form}" / "csv"
        if not (folder / "edges.csv").exists():
            self.room(folder)
            write_csv(folder, form, *self.the_data())
        return folder

    def done_with(self, shape, later):
        """Deletes what `shape` read that no shape of `later` reads."""
        if self.keep:
            return
        needed = {s.file() for s in later} | {export_base(s).file() for s in later if s.writer == "export"}
        for s in [shape] + ([export_base(shape)] if shape.writer == "export" else []):
            if s.file() not in needed:
                (self.folder / s.file()).unlink(missing_ok=True)
        if shape.peer_ids() not in {s.peer_ids() for s in later}:
            shutil.rmtree(self.scratch / f"{self.size}-ids-{shape.peer_ids()}", ignore_errors=True)


def export_base(shape):
    """The file an export shape turns: the base shape with its edge ids."""
    return replace(BASE, edge_ids=shape.edge_ids)


def kuzu_copy(scratch, csv, form):
    import python_side_by_side as peer
    edges = "weight DOUBLE" if form == "absent" else "id STRING, weight DOUBLE"
    p = peer.Peer(scratch, csv, [peer.PEER_SCHEMA[0], f"CREATE REL TABLE E(FROM N TO N, {edges})"])
    ms = p.load_ms
    p.close()
    # Its database is made anew each round: at 1M/10M it takes a gigabyte.
    subprocess.run(["rm", "-rf", str(scratch / f"kuzu-db-{csv.parent.name}")], check=True)
    return ms / 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", choices=["small", "large", "both"], default="both")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch", type=Path, default=Path("/tmp/kw-load-shapes"))
    parser.add_argument("--only", help="comma-separated shape names, or parts of names, to run")
    parser.add_argument("--keep", action="store_true",
                        help="keep the files written for the next run instead of deleting each after its rounds")
    parser.add_argument("module", nargs="?", default=str(ROOT / "build" / "release" / "python"))
    args = parser.parse_args()
    os.environ["KW_MODULE_DIR"] = str(Path(args.module).resolve())
    import load_bench
    sizes = ["small", "large"] if args.size == "both" else [args.size]
    for size in sizes:
        shapes = [s for s in SHAPES if size == "small" or s.writer not in SMALL_ONLY]
        if args.only:
            # A whole name picks that shape alone; any other text, every
            # shape whose name holds it.
            wanted = args.only.split(",")
            names = {s.name() for s in shapes}
            shapes = [s for s in shapes if any(o == s.name() or (o not in names and o in s.name()) for o in wanted)]
        files = Files(args.scratch, size, args.module, args.keep)
        ours = {s: [] for s in shapes}
        peers = {}
        refused = {}
        # Shapes of one peer id form run one after another, so that the
        # peer's copy of the data is written once and deleted after them.
        forms = list(dict.fromkeys(s.peer_ids() for s in shapes))
        todo = sorted(shapes, key=lambda s: forms.index(s.peer_ids()))
        for k, shape in enumerate(todo):
            path = files.shape_file(shape)
            form = shape.peer_ids()
            csv = None
            if form not in peers:
                csv = files.csv(form)
                peers[form] = []
            # The two sides alternate round by round.
            for r in range(args.rounds):
                if csv is not None:
                    load = os.getloadavg()[0]
                    peers[form].append((kuzu_copy(args.scratch, csv, form), load))
                    print(f"round {r + 1} [{size}] Kùzu COPY ids={form}: {peers[form][-1][0]:.2f} s, load {load:.1f}",
                          flush=True)
                load = os.getloadavg()[0]
                constructor = "from_graphml" if shape.fmt == "graphml" else "from_graphson"
                try:
                    (wall, held, peak, elements, cores, reader), pressure = load_bench.load_and_pressure(
                        args.module, constructor, path)
                except subprocess.CalledProcessError as e:
                    # A file the reader refuses (GraphML edges before
                    # their nodes, say): its error stands in the table.
                    refused[shape] = (e.stderr or "").strip().splitlines()[-1:] or ["failed"]
                    print(f"round {r + 1} [{size}] {shape.name()}: refused: {refused[shape][0]}", flush=True)
                    if csv is None:
                        break
                    continue
                ours[shape].append((wall, held, peak, elements, load, cores, pressure["reclaimed MiB"], reader))
                print(f"round {r + 1} [{size}] {shape.name()}: {wall:.2f} s, {elements / wall / 1e6:.2f}M elements/s, "
                      f"graph {held:.0f} MiB, peak {peak / held:.2f}x, {cores:.1f} cores busy, "
                      f"reader {reader:.1%}, load {load:.1f}; "
                      f"machine: {load_bench.pressure_text(pressure)}", flush=True)
            files.done_with(shape, todo[k + 1:])
        vertices, edges = SIZES[size]
        print(f"\n{size} ({vertices:,} vertices / {edges:,} edge draws), {args.rounds} rounds, "
              f"affinity {len(os.sched_getaffinity(0))} cores")
        print("| file | ours min / median s | M elements/s (median) | Kùzu COPY median s | Kùzu / ours (median) "
              "| graph MiB | peak / graph | cores busy | reader's share (max) | load | machine reclaimed MiB (max) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for shape, runs in ours.items():
            if not runs:
                kz = statistics.median(x[0] for x in peers[shape.peer_ids()])
                print(f"| {shape.name()} | refused: {refused[shape][0]} | | {kz:.2f} | | | | | | | |")
                continue
            walls = [x[0] for x in runs]
            kz = statistics.median(x[0] for x in peers[shape.peer_ids()])
            loads = [x[4] for x in runs] + [x[1] for x in peers[shape.peer_ids()]]
            med = statistics.median(walls)
            print(f"| {shape.name()} | {min(walls):.2f} / {med:.2f} | {runs[0][3] / med / 1e6:.2f} | {kz:.2f} | "
                  f"{kz / med:.2f} | {statistics.median(x[1] for x in runs):.0f} | "
                  f"{max(x[2] / x[1] for x in runs):.2f} | {statistics.median(x[5] for x in runs):.1f} | "
                  f"{max(x[7] for x in runs):.1%} | {min(loads):.0f}-{max(loads):.0f} | {max(x[6] for x in runs)} |",
                  flush=True)


if __name__ == "__main__":
    main()
