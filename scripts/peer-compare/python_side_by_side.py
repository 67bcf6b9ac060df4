#!/usr/bin/python3
"""knotwarden from Python beside Kùzu, on graphs another tool wrote.

Generates a skewed random graph (string ids, an integer `age` on every
vertex, a double `weight` on every edge), writes it as GraphML with
NetworkX's own `write_graphml` of a `DiGraph` (NetworkX must be installed) and
as CSV for the peer, then:

- loads the GraphML file through `knotwarden.Graph.from_graphml` (wall time,
  elements per second, resident set before and after, peak resident set),
  and again in a fresh process, whose peak is the load's own; then the
  same for GraphSON (the graph's own export, read in a fresh process) and
  for a packed snapshot (`graph.save` here, `Graph.load` in a fresh
  process);
- loads the CSV files into Kùzu 0.11.3 (its Node package, installed with npm
  into the scratch folder; a child process answers queries on a pipe);
- runs each query alternately on both sides, `--rounds` times, checks the
  answers equal and prints min and median per side and the ratio;
- for the frontier queries (two_hop, three_hop, distinct_two_hop_ends,
  distinct_pairs),
  alternates in the same rounds knotwarden on one thread
  (`traversal.threads` 1) and the raw CSR loop of `raw_csr.cpp` (compiled
  here with the system's g++) on one thread and on the run's default of
  eight, the yardstick the frontier is held to;
- times the small call `graph.execute('g.v("1").values("name").next()')` on
  the modern graph beside sqlite3's one-row select by key.

    scripts/peer-compare/python_side_by_side.py [--size tiny|small|large|both|all] [--no-peer] [--loads-only]
        [--queries-only] [--query NAME ...]

The module is taken from $KW_MODULE_DIR (default build/release/python);
nothing is asserted, figures only.
"""

import argparse
import json
import os
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / os.environ.get("KW_MODULE_DIR", "build/release/python")))
import knotwarden as kw  # noqa: E402

SIZES = {"tiny": (10_000, 100_000), "small": (100_000, 1_000_000), "large": (1_000_000, 10_000_000)}

QUERIES = [
    ("two_hop", "g.v().out().out().count().next()",
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN count(*)"),
    ("three_hop", "g.v().out().out().out().count().next()",
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N)-[:E]->(d:N) RETURN count(*)"),
    ("distinct_two_hop_ends", "g.v().out().out().dedup().count().next()",
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN count(DISTINCT c)"),
    ("distinct_pairs", 'g.v().as("a").out().out().as("c").select("a", "c").dedup().count().next()',
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WITH DISTINCT a, c RETURN count(*)"),
    ("age_filter", 'g.v().has("age", P.gt(30)).count().next()',
     "MATCH (a:N) WHERE a.age > 30 RETURN count(*)"),
    ("weight_sum", 'g.e().values("weight").sum().next()',
     "MATCH ()-[e:E]->() RETURN sum(e.weight)"),
    ("weight_filter", 'g.e().has("weight", P.gt(0.5)).count().next()',
     "MATCH ()-[e:E]->() WHERE e.weight > 0.5 RETURN count(*)"),
    ("out_edge_filter", 'g.v().out_e().has("weight", P.gt(0.5)).count().next()',
     "MATCH (a:N)-[e:E]->() WHERE e.weight > 0.5 RETURN count(*)"),
]


# At 1M/10M the pairs' second move makes 100M traversers, past the
# traverser limit a run keeps even with set_limits(unlimited=True).
SMALL_ONLY = {"distinct_pairs"}
PAIRS_SIZES = {"tiny", "small"}
RAW_QUERIES = {"two_hop", "three_hop", "distinct_two_hop_ends", "distinct_pairs"}


# ---- the graph --------------------------------------------------------------

def generate(vertices, edges, seed):
    """Ages, and the edges of a DiGraph in NetworkX's order: grouped by
    source in vertex order, each source's targets in the order first added
    (a repeated pair keeps its place and takes the later weight). Sources are
    skewed toward low ids (degree ~ id^-2/3)."""
    rng = random.Random(seed)
    ages = [18 + int(rng.random() * 60) for _ in range(vertices)]
    rnd = rng.random
    adjacency = [None] * vertices
    for _ in range(edges):
        s, d, w = int(vertices * rnd() ** 3), int(vertices * rnd()), round(rnd(), 6)
        targets = adjacency[s]
        if targets is None:
            targets = adjacency[s] = {}
        targets[d] = w
    ends = [(s, d, w) for s, targets in enumerate(adjacency) if targets for d, w in targets.items()]
    return ages, ends


def _networkx_graph(ages, ends, first=0):
    """The DiGraph of vertices first, first + 1, ... (with `ages`) and
    `ends`; an end that is not among the vertices comes in without an age."""
    import networkx as nx
    g = nx.DiGraph()
    g.add_nodes_from((str(first + i), {"age": age}) for i, age in enumerate(ages))
    # The edges' sources first, in their order: NetworkX writes edges by
    # source in the order the sources came in.
    g.add_nodes_from(dict.fromkeys(str(s) for s, _, _ in ends))
    g.add_edges_from((str(s), str(d), {"weight": w}) for s, d, w in ends)
    return g


def _networkx_text(g):
    import io
    import networkx as nx
    out = io.BytesIO()
    nx.write_graphml(g, out)
    return out.getvalue().decode("utf-8")


def write_networkx_graphml(path, ages, ends, slice_edges=2_000_000):
    """The file networkx.write_graphml writes for the DiGraph of `ages` and
    `ends`, as a user gets it: one call for up to `slice_edges` edges.
    Above that the element tree the writer builds (near a kilobyte per
    edge, beside the DiGraph) would take many gigabytes, so the same writer
    writes the vertices and the edges a slice at a time, and their elements
    go between the head and tail it writes for the keys of the whole graph;
    check_layout_against_networkx holds that equal to one call byte for
    byte."""
    import networkx as nx
    if len(ends) <= slice_edges:
        nx.write_graphml(_networkx_graph(ages, ends), path)
        return
    # A vertex with an age and an edge with a weight: the keys as the whole
    # graph numbers them (vertex keys first).
    keys = _networkx_text(_networkx_graph(ages[:1], [(0, 0, 0.5)]))
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(keys[:keys.index("    <node ")])
        for lo in range(0, len(ages), slice_edges):
            text = _networkx_text(_networkx_graph(ages[lo:lo + slice_edges], [], lo))
            out.write(text[text.index("    <node "):text.rindex("  </graph>")])
        for lo in range(0, len(ends), slice_edges):
            part = ends[lo:lo + slice_edges]
            g = _networkx_graph([], part)
            # One end with an age numbers the keys as above; the slice's
            # vertices are not written.
            g.nodes[str(part[0][0])]["age"] = 0
            text = _networkx_text(g)
            out.write(text[text.index("    <edge "):text.rindex("  </graph>")])
        out.write(keys[keys.rindex("  </graph>"):])


def check_layout_against_networkx(scratch):
    """Whether the files the benchmarks load are those NetworkX writes:
    the sliced writing of write_networkx_graphml against one call of
    networkx.write_graphml, on a graph of several slices."""
    try:
        import networkx as nx
    except ImportError:
        return "NetworkX not installed: GraphML files cannot be written"
    ages, ends = generate(500, 2000, 7)
    sliced = scratch / "layout-sliced.graphml"
    whole = scratch / "layout-networkx.graphml"
    nx.write_graphml(_networkx_graph(ages, ends), whole)
    write_networkx_graphml(sliced, ages, ends, slice_edges=300)
    same = sliced.read_bytes() == whole.read_bytes()
    indented = whole.read_text().splitlines()[2].startswith("  <key ")
    return f"sliced GraphML equal to NetworkX {nx.__version__}'s own: {same}; indented layout: {indented}"


def write_csv(folder, ages, ends):
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "vertices.csv", "w") as out:
        out.write("id,age\n")
        out.writelines(f"{i},{a}\n" for i, a in enumerate(ages))
    with open(folder / "edges.csv", "w") as out:
        out.write("src,dst,weight\n")
        out.writelines(f"{s},{d},{w!r}\n" for s, d, w in ends)


def prepare(scratch, name, vertices, edges):
    folder = scratch / name
    graphml = folder / "graph.graphml"
    if not (folder / "done").exists():
        folder.mkdir(parents=True, exist_ok=True)
        t = time.perf_counter()
        ages, ends = generate(vertices, edges, 2024)
        write_networkx_graphml(graphml, ages, ends)
        write_csv(folder / "csv", ages, ends)
        (folder / "done").write_text("")
        print(f"[{name}] files written in {time.perf_counter() - t:.1f} s")
    return graphml, folder / "csv"


# ---- the peer -----------------------------------------------------------------

PEER_SERVER = r"""
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
const [dir, db, csv, schema, timeout] = process.argv.slice(2);
const kuzu = createRequire(dir + "/package.json")("kuzu");
// KW_PEER_BUFFER_MB bounds the buffer pool (default: most of the machine's
// memory), for machines that other work shares.
const pool = Number(process.env.KW_PEER_BUFFER_MB || 0) * 1024 * 1024;
const conn = new kuzu.Connection(new kuzu.Database(db, pool));
if (timeout) conn.setQueryTimeout(Number(timeout));
const q = async (t) => (await conn.query(t)).getAll();
const t0 = process.hrtime.bigint();
for (const statement of JSON.parse(schema)) await q(statement);
await q(`COPY N FROM '${csv}/vertices.csv' (HEADER=true)`);
await q(`COPY E FROM '${csv}/edges.csv' (HEADER=true)`);
console.log(JSON.stringify({ load_ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
const plain = (k, v) => (typeof v === "bigint" ? Number(v) : v);
for await (const line of createInterface({ input: process.stdin })) {
  const t = process.hrtime.bigint();
  let rows;
  try {
    rows = await q(line);
  } catch (e) {
    console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t) / 1e6, error: String(e.message ?? e) }));
    continue;
  }
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  const answer = rows.length > 0 ? Object.values(rows[0])[0] : null;
  console.log(JSON.stringify({ ms, answer, rows: rows.map((r) => Object.values(r)) }, plain));
}
"""

# The tables of the peer's graph: vertices N with an age, edges E with a
# weight, from the CSV files write_csv writes.
PEER_SCHEMA = ["CREATE NODE TABLE N(id STRING, age INT64, PRIMARY KEY(id))",
               "CREATE REL TABLE E(FROM N TO N, weight DOUBLE)"]


class LineServer:
    """A child process that answers one line of JSON for each line asked."""

    def ask(self, line):
        reply = self.reply(line)
        return reply["ms"], reply["answer"]

    def reply(self, line):
        """The whole reply: `ms` and `answer`, and from the peer every row
        (`rows`) or the `error` a query met."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Peer(LineServer):
    """Kùzu in a child process over the CSV files of `csv`, loaded into the
    tables of `schema`; `timeout_ms` bounds each query."""

    def __init__(self, scratch, csv, schema=PEER_SCHEMA, timeout_ms=None):
        package = scratch / "kuzu-package"
        if not (package / "node_modules" / "kuzu").exists():
            package.mkdir(parents=True, exist_ok=True)
            subprocess.run(["npm", "install", "--prefix", str(package), "--no-save", "kuzu@0.11.3"],
                           check=True, stdout=subprocess.DEVNULL)
        server = scratch / "kuzu_server.mjs"
        server.write_text(PEER_SERVER)
        db = scratch / f"kuzu-db-{csv.parent.name}"
        subprocess.run(["rm", "-rf", str(db)], check=True)
        argv = ["node", str(server), str(package), str(db), str(csv), json.dumps(schema)]
        if timeout_ms:
            argv.append(str(timeout_ms))
        self.proc = subprocess.Popen(argv,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.load_ms = json.loads(self.proc.stdout.readline())["load_ms"]

    def run(self, cypher):
        return self.ask(cypher)


RAW_THREADS = 8


class RawLoop(LineServer):
    """The raw CSR loop (raw_csr.cpp) in a child process, on the peer's
    edge CSV."""

    def __init__(self, scratch, csv, vertices):
        source = Path(__file__).resolve().parent / "raw_csr.cpp"
        binary = scratch / "raw_csr"
        if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
            subprocess.run(["g++", "-std=c++20", "-O3", "-march=native", "-pthread", "-o", str(binary), str(source)],
                           check=True)
        self.proc = subprocess.Popen([str(binary), str(csv / "edges.csv"), str(vertices), str(RAW_THREADS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.edges = json.loads(self.proc.stdout.readline())["edges"]

    def run(self, query, threads):
        return self.ask(f"{query} {threads}")


# ---- measuring ------------------------------------------------------------------

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def stats(xs):
    return min(xs), statistics.median(xs)


def same_answer(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return abs(float(a) - float(b)) <= 1e-9 * max(1.0, abs(float(a)))
    return int(a) == int(b)


# A fresh process loads the file, so that its peak resident set is the
# load's own: ru_maxrss survives exec, VmHWM does not.
LOAD_CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import knotwarden as kw

def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

before = kib("VmRSS")
t = time.perf_counter()
g = getattr(kw.Graph, sys.argv[2])(sys.argv[3])
wall = time.perf_counter() - t
print(wall, before, kib("VmRSS"), kib("VmHWM"))
"""


def load_in_child(constructor, path):
    module_dir = str(ROOT / os.environ.get("KW_MODULE_DIR", "build/release/python"))
    out = subprocess.run([sys.executable, "-c", LOAD_CHILD, module_dir, constructor, str(path)],
                         capture_output=True, text=True, check=True).stdout.split()
    wall, before, after, peak = float(out[0]), int(out[1]), int(out[2]), int(out[3])
    return wall, (after - before) / 2**20, (peak - before) / 2**20


def graphson_load(folder, graph, elements):
    """GraphSON has no common Python writer: the file is our own export of
    the graph just loaded, read back in a fresh process."""
    path = folder / "graph.graphson"
    if not path.exists():
        graph.export_graphson(str(path))
    wall, held, peak = load_in_child("from_graphson", path)
    print(f"  knotwarden GraphSON load (child process): {wall:.2f} s ({elements / wall / 1e6:.2f}M elements/s); "
          f"graph {held:.0f} MB, peak {peak:.0f} MB over the start ({peak / held:.2f}x)")


def snapshot_round_trip(folder, graph, elements):
    """graph.save in this process, Graph.load in a fresh one."""
    path = folder / "graph.kpack"
    t = time.perf_counter()
    graph.save(str(path))
    save_s = time.perf_counter() - t
    wall, held, peak = load_in_child("load", path)
    print(f"  knotwarden graph.save: {save_s:.2f} s ({elements / save_s / 1e6:.2f}M elements/s), "
          f"{path.stat().st_size / (elements - graph.execute('g.v().count().next()')):.1f} bytes/edge; "
          f"Graph.load (child process): {wall:.2f} s ({elements / wall / 1e6:.2f}M elements/s); "
          f"graph {held:.0f} MB, peak {peak:.0f} MB over the start ({peak / held:.2f}x)")
    path.unlink()


def compare_size(scratch, name, rounds, with_peer, loads_only=False, queries_only=False, only=None):
    vertices, edges = SIZES[name]
    graphml, csv = prepare(scratch, name, vertices, edges)
    size_mb = graphml.stat().st_size / 2**20
    before = rss_mb()
    t = time.perf_counter()
    graph = kw.Graph.from_graphml(str(graphml))
    load_s = time.perf_counter() - t
    after = rss_mb()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    graph.set_limits(unlimited=True)
    edges = graph.execute("g.e().count().next()")
    elements = vertices + edges
    print(f"\n[{name}] {vertices:,} vertices, {edges:,} edges (a DiGraph of {SIZES[name][1]:,} draws); "
          f"GraphML {size_mb:.0f} MB; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"  knotwarden GraphML load: {load_s:.2f} s ({elements / load_s / 1e6:.2f}M elements/s); "
          f"graph {after - before:.0f} MB resident ({(after - before) * 2**20 / edges:.0f} bytes/edge), "
          f"process peak {peak:.0f} MB")
    if not queries_only:
        wall, held, peak = load_in_child("from_graphml", graphml)
        print(f"  knotwarden GraphML load (child process): {wall:.2f} s ({elements / wall / 1e6:.2f}M elements/s); "
              f"graph {held:.0f} MB, peak {peak:.0f} MB over the start ({peak / held:.2f}x)")
        graphson_load(scratch / name, graph, elements)
        snapshot_round_trip(scratch / name, graph, elements)
    if loads_only:
        return
    peer = Peer(scratch, csv) if with_peer else None
    if peer:
        print(f"  Kùzu CSV load: {peer.load_ms / 1e3:.2f} s")
    raw = RawLoop(scratch, csv, vertices)
    raw_rows = []
    print(f"  {'query':<24}{'knotwarden min/median ms':>26}{'Kùzu min/median ms':>22}   ratio (medians)")
    for qname, script, cypher in QUERIES:
        if only and qname not in only:
            continue
        if qname in SMALL_ONLY and name not in PAIRS_SIZES:
            continue
        ours, theirs = [], []
        answer = peer_answer = None
        frontier = qname in RAW_QUERIES
        alone, raw_one, raw_many = [], [], []
        one_script = script.replace("g.v()", 'g.with("traversal.threads", 1).v()', 1)
        for _ in range(rounds):
            t = time.perf_counter()
            answer = graph.execute(script)
            ours.append((time.perf_counter() - t) * 1e3)
            if peer:
                ms, peer_answer = peer.run(cypher)
                theirs.append(ms)
            if frontier:
                t = time.perf_counter()
                one_answer = graph.execute(one_script)
                alone.append((time.perf_counter() - t) * 1e3)
                ms, raw_answer = raw.run(qname, 1)
                raw_one.append(ms)
                ms, raw_many_answer = raw.run(qname, RAW_THREADS)
                raw_many.append(ms)
                if not (one_answer == answer == raw_answer == raw_many_answer):
                    print(f"  ANSWERS DIFFER ({qname}): {answer} / one thread {one_answer} / "
                          f"raw {raw_answer}, {raw_many_answer}")
        if frontier:
            raw_rows.append((qname, stats(ours), stats(alone), stats(raw_many), stats(raw_one)))
        o_min, o_med = stats(ours)
        line = f"  {qname:<24}{o_min:>13.1f} / {o_med:<10.1f}"
        if peer:
            p_min, p_med = stats(theirs)
            ratio = p_med / o_med
            verdict = f"{ratio:.2f}x faster" if ratio >= 1 else f"{1 / ratio:.2f}x slower"
            check = "" if same_answer(answer, peer_answer) else f"   ANSWERS DIFFER: {answer} / {peer_answer}"
            line += f"{p_min:>9.1f} / {p_med:<10.1f}{verdict}{check}"
        print(line + f"   (answer {answer})")
    if peer:
        peer.close()
    raw.close()
    print(f"  against the raw CSR loop (min / median ms; ratio of medians), load average {os.getloadavg()[0]:.1f}")
    print(f"  {'query':<24}{'kw default':>16}{f'raw {RAW_THREADS} threads':>18}{'ratio':>7}"
          f"{'kw 1 thread':>16}{'raw 1 thread':>16}{'ratio':>7}")
    for qname, ours, alone, many, one in raw_rows:
        print(f"  {qname:<24}{ours[0]:>7.1f} / {ours[1]:<6.1f}{many[0]:>8.1f} / {many[1]:<7.1f}{ours[1] / many[1]:>6.2f}x"
              f"{alone[0]:>7.1f} / {alone[1]:<6.1f}{one[0]:>7.1f} / {one[1]:<6.1f}{alone[1] / one[1]:>6.2f}x")


def small_calls():
    g = kw.Graph.tinkerpop_modern()
    text = 'g.v("1").values("name").next()'
    assert g.execute(text) == "marko"
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE v(id TEXT PRIMARY KEY, name TEXT)")
    db.executemany("INSERT INTO v VALUES (?, ?)", [(str(i), f"n{i}") for i in range(1, 7)])

    def per_call(fn, calls=5000, repeats=7):
        runs = []
        for _ in range(repeats):
            t = time.perf_counter()
            for _ in range(calls):
                fn()
            runs.append((time.perf_counter() - t) / calls * 1e6)
        return stats(runs)

    ours = per_call(lambda: g.execute(text))
    param = per_call(lambda: g.execute('g.v(x).values("name").next()', {"x": "1"}))
    theirs = per_call(lambda: db.execute("SELECT name FROM v WHERE id = ?", ("1",)).fetchone())
    print("\n[small call] min / median µs")
    print(f"  graph.execute('{text}'): {ours[0]:.1f} / {ours[1]:.1f}")
    print(f"  the same with the id as a parameter: {param[0]:.1f} / {param[1]:.1f}")
    print(f"  sqlite3 select by key: {theirs[0]:.1f} / {theirs[1]:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=["tiny", "small", "large", "both", "all"], default="small")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--no-peer", action="store_true", help="our side only")
    parser.add_argument("--loads-only", action="store_true", help="the loads, without the queries and the small call")
    parser.add_argument("--scratch", default=str(ROOT / "build" / "peer-compare"))
    parser.add_argument("--queries-only", action="store_true",
                        help="the queries alone: no loads in child processes, no small call")
    parser.add_argument("--query", action="append", help="only this query (may be repeated)")
    args = parser.parse_args()
    scratch = Path(args.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    print(check_layout_against_networkx(scratch))
    if not args.loads_only and not args.queries_only:
        small_calls()
    sizes = {"both": ["small", "large"], "all": ["tiny", "small", "large"]}
    for name in sizes.get(args.size, [args.size]):
        compare_size(scratch, name, args.rounds, not args.no_peer, args.loads_only, args.queries_only, args.query)


if __name__ == "__main__":
    main()
