#!/usr/bin/python3
"""Generated traversal shapes, knotwarden from Python beside Kùzu 0.11.3.

The shapes come from their dimensions, drawn with a fixed seed:

- a start: all vertices, the vertices of a label, a property filter, one
  id (a hub), or all edges;
- one to three hops, each out, in or both, over vertices (`out()`) or over
  edges (`out_e()` ... `in_v()`), the last one perhaps stopping at its edges;
- filters at any of those positions: a vertex label, a comparison of the
  vertices' `age`, an edge label, a comparison of the edges' `weight`;
- a terminal: count, sum, mean, min or max of the key (`age` on vertices,
  `weight` on edges), a dedup count, `group_count().by(key)`, `limit(n)` of
  ids or of values, `order().by(key, Order.desc).limit(n)`, a bounded
  `to_list()`, or `path()` of a bounded result.

Each shape becomes a script and the Cypher query of the same question;
both run on the fixtures of bench/gen_fixtures.py (knotwarden loads the
GraphML, Kùzu COPYs the CSV), alternately, `--rounds` times. Answers are
compared (counts, sums within 1e-9, group maps, the ordered keys of a
top-k; row counts where the order of rows is not defined), and the table
gives min and median per side, the ratio Kùzu / knotwarden (above 1:
knotwarden faster) and any refusal under the default limits of `Graph()`.
A summary follows: the ratio's min and median and the ten worst shapes.

With `--listed`, the shapes our benchmarks have long listed run instead of
the generated ones (two- and three-hop counts, distinct ends, a filtered
count, distinct pairs), and the graph's resident bytes an edge after the
load are printed: all the load added to the process, and the graph's own,
without the pages of the module's code (and other files) the load was the
first to read, which a process pays once whatever its graphs hold.

Kùzu holds the labels as a column of one vertex table and one edge table
(the CSV's layout), so a label filter is a column filter on its side too.

    bench/traversal_shapes.py [--size tiny|small|large] [--shapes N] [--rounds N] [--seed N]
        [--no-peer] [--scratch DIR] [--show-scripts] [--only TEXT] [--listed]

The module is taken from $KW_MODULE_DIR (default build/release/python), the
peer is installed with npm into the scratch folder (default
/tmp/kw-traversal-shapes, outside the tree). Pin it: `taskset -c 3,4`.
Figures only; nothing is asserted.
"""

import argparse
import os
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts" / "peer-compare"))
sys.path.insert(0, str(ROOT / "bench"))
import gen_fixtures  # noqa: E402
import python_side_by_side as side  # noqa: E402  (imports knotwarden from $KW_MODULE_DIR)

kw = side.kw

PEER_SCHEMA = [
    "CREATE NODE TABLE N(id STRING, label STRING, age INT64, PRIMARY KEY(id))",
    "CREATE REL TABLE E(FROM N TO N, id STRING, label STRING, weight DOUBLE)",
]

STARTS = ["all_vertices", "label", "property", "one_id", "all_edges"]
DIRECTIONS = ["out", "in", "both"]
FILTERS = ["vertex_label", "vertex_property", "edge_label", "edge_property"]
TERMINALS = ["count", "sum", "mean", "min", "max", "dedup_count", "group_count", "limit_ids",
             "limit_values", "order_limit", "to_list", "path"]
LIMIT = 10
LIST_BOUND = 50
PATH_BOUND = 5


# ---- shapes -------------------------------------------------------------------

def draw_shape(rng, terminal, start):
    hops = rng.randint(0 if start == "all_edges" else 1, 3 if start != "all_edges" else 2)
    moves = [(rng.choice(DIRECTIONS), rng.random() < 0.4) for _ in range(hops)]
    end_on_edge = (start == "all_edges" and hops == 0) or (bool(moves) and moves[-1][1] and rng.random() < 0.5)
    filters = []
    for _ in range(rng.choice([0, 0, 1, 1, 2])):
        position = rng.randint(0, hops)
        on_edge = (position == 0 and start == "all_edges") or (position > 0 and moves[position - 1][1])
        kinds = FILTERS if on_edge else FILTERS[:2]
        if position == hops and end_on_edge:
            kinds = FILTERS[2:]
        filters.append((position, rng.choice(kinds)))
    return {"start": start, "moves": moves, "end_on_edge": end_on_edge, "filters": sorted(set(filters)),
            "terminal": terminal}


def shapes(count, seed):
    """`count` shapes, terminals and starts taken in turn so that every
    pair of them is met, the rest drawn."""
    rng = random.Random(seed)
    out, seen = [], set()
    i = 0
    while len(out) < count and i < count * 20:
        shape = draw_shape(rng, TERMINALS[i % len(TERMINALS)], STARTS[(i // len(TERMINALS) + i) % len(STARTS)])
        i += 1
        key = repr(shape)
        if key not in seen:
            seen.add(key)
            out.append(shape)
    return out


AGE_BOUND_AT_START = ("lt", 25)
CYPHER_OPS = {"lt": "<", "gt": ">"}
# Each filter as a step and as a Cypher condition on the element `a`.
FILTER_FORMS = {
    "vertex_label": ('.has_label("person")', "{a}.label = 'person'"),
    "vertex_property": ('.has("age", P.gt(40))', "{a}.age > 40"),
    "edge_label": ('.has_label("knows")', "{a}.label = 'knows'"),
    "edge_property": ('.has("weight", P.lt(0.5))', "{a}.weight < 0.5"),
}


def translate(shape):
    """(name, script, cypher, answer kind) of a shape."""
    gremlin, where, pattern = [], [], []
    start, moves = shape["start"], shape["moves"]
    filters = {}
    for position, kind in shape["filters"]:
        filters.setdefault(position, []).append(kind)

    def add_filters(position, alias, on_edge):
        for kind in filters.get(position, []):
            if kind.startswith("edge") == on_edge:
                step, condition = FILTER_FORMS[kind]
                gremlin.append(step)
                where.append(condition.format(a=alias))

    vertex_filters = lambda position, alias: add_filters(position, alias, False)
    edge_filters = lambda position, alias: add_filters(position, alias, True)

    if start == "all_edges":
        gremlin.append("g.e()")
        pattern.append("(s0:N)-[r0:E]->(a0:N)")
        edge_filters(0, "r0")
        if moves or not shape["end_on_edge"]:
            gremlin.append(".in_v()")
        last = "r0"
    else:
        pattern.append("(a0:N)")
        if start == "all_vertices":
            gremlin.append("g.v()")
        elif start == "label":
            gremlin.append('g.v().has_label("software")')
            where.append("a0.label = 'software'")
        elif start == "property":
            op, bound = AGE_BOUND_AT_START
            gremlin.append(f'g.v().has("age", P.{op}({bound}))')
            where.append(f"a0.age {CYPHER_OPS[op]} {bound}")
        else:
            gremlin.append('g.v("n1")')
            where.append("a0.id = 'n1'")
        vertex_filters(0, "a0")
        last = "a0"
    for i, (direction, over_edges) in enumerate(moves, start=1):
        arrow = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}[direction]
        rel = f"r{i}" if over_edges else ""
        pattern.append(f"{arrow[0]}[{rel}:E]{arrow[1]}(a{i}:N)")
        step = {"out": "out", "in": "in", "both": "both"}[direction]
        if over_edges:
            gremlin.append(f".{step}_e()")
            edge_filters(i, rel)
            if i == len(moves) and shape["end_on_edge"]:
                last = rel
                break
            gremlin.append({"out": ".in_v()", "in": ".out_v()", "both": ".other_v()"}[direction])
        else:
            gremlin.append(f".{step}()")
        vertex_filters(i, f"a{i}")
        last = f"a{i}"
    on_edge = last.startswith("r")
    key = "weight" if on_edge else "age"
    head = "MATCH " + "".join(pattern) + (" WHERE " + " AND ".join(where) if where else "")
    body = "".join(gremlin)
    t = shape["terminal"]
    script, cypher, kind = {
        "count": (f"{body}.count().next()", "RETURN count(*)", "exact"),
        "sum": (f"{body}.values(\"{key}\").sum().to_list()", f"RETURN sum({last}.{key})", "reduced"),
        "mean": (f"{body}.values(\"{key}\").mean().to_list()", f"RETURN avg({last}.{key})", "reduced"),
        "min": (f"{body}.values(\"{key}\").min().to_list()", f"RETURN min({last}.{key})", "reduced"),
        "max": (f"{body}.values(\"{key}\").max().to_list()", f"RETURN max({last}.{key})", "reduced"),
        "dedup_count": (f"{body}.dedup().count().next()", f"RETURN count(DISTINCT {last}.id)", "exact"),
        "group_count": (f"{body}.group_count().by(\"{key}\").next()", f"RETURN {last}.{key}, count(*)", "groups"),
        "limit_ids": (f"{body}.limit({LIMIT}).id().to_list()", f"RETURN {last}.id LIMIT {LIMIT}", "rows"),
        "limit_values": (f"{body}.values(\"{key}\").limit({LIMIT}).to_list()", f"RETURN {last}.{key} LIMIT {LIMIT}",
                         "rows"),
        "order_limit": (f"{body}.order().by(\"{key}\", Order.desc).limit({LIMIT}).values(\"{key}\").to_list()",
                        f"RETURN {last}.{key} ORDER BY {last}.{key} DESC LIMIT {LIMIT}", "ordered"),
        "to_list": (f"{body}.limit({LIST_BOUND}).to_list()", f"RETURN {last}.id LIMIT {LIST_BOUND}", "rows"),
        "path": (f"{body}.limit({PATH_BOUND}).path().to_list()", f"RETURN {last}.id LIMIT {PATH_BOUND}", "rows"),
    }[t]
    return f"{t:<12} {body}", script, head + " " + cypher, kind


# (name, script, cypher, answer kind) of the listed shapes.
LISTED = [
    ("2-hop count", "g.v().out().out().count().next()",
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN count(*)", "exact"),
    ("3-hop count", "g.v().out().out().out().count().next()",
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N)-[:E]->(d:N) RETURN count(*)", "exact"),
    ("distinct 2-hop ends", "g.v().out().out().dedup().count().next()",
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN count(DISTINCT c.id)", "exact"),
    ("filtered count", 'g.v().has("age", P.gt(30)).count().next()',
     "MATCH (a:N) WHERE a.age > 30 RETURN count(*)", "exact"),
    ("distinct pairs", 'g.v().as("a").out().out().as("c").select("a", "c").dedup().count().next()',
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WITH DISTINCT a, c RETURN count(*)", "exact"),
]


def resident_bytes():
    """The process's resident bytes, and of them those of mapped files (the
    module's code among them)."""
    with open("/proc/self/statm") as f:
        fields = f.read().split()
    page = os.sysconf("SC_PAGE_SIZE")
    return int(fields[1]) * page, int(fields[2]) * page


# ---- answers --------------------------------------------------------------------

def near(a, b):
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, float) or isinstance(b, float):
        return abs(float(a) - float(b)) <= 1e-9 * max(1.0, abs(float(a)), abs(float(b)))
    return a == b


def same(kind, ours, rows):
    """Whether our answer and the peer's rows say the same."""
    if kind == "exact":
        return ours == rows[0][0]
    if kind == "reduced":
        theirs = rows[0][0] if rows else None
        return near(ours[0] if ours else None, theirs)
    if kind == "groups":
        theirs = {r[0]: r[1] for r in rows}
        return len(ours) == len(theirs) and all(near(ours.get(k), v) for k, v in theirs.items())
    if kind == "ordered":
        return len(ours) == len(rows) and all(near(a, r[0]) for a, r in zip(ours, rows))
    return len(ours) == len(rows)


# ---- running ----------------------------------------------------------------------

def first_line(e):
    """The root cause of an error: its last "Caused by" line, else its first."""
    lines = [l.strip() for l in str(e).strip().splitlines()] or [type(e).__name__]
    causes = [l[len("Caused by: "):] for l in lines if l.startswith("Caused by: ")]
    return (causes[-1] if causes else lines[0])[:110]


def time_ours(graph, script):
    t = time.perf_counter()
    answer = graph.execute(script)
    return (time.perf_counter() - t) * 1e3, answer


def run(args):
    graphml, csv = gen_fixtures.prepare(args.size, Path(args.scratch) / "fixtures")
    before = resident_bytes()
    t = time.perf_counter()
    graph = kw.Graph.from_graphml(str(graphml))
    load_s = time.perf_counter() - t
    edges = graph.execute("g.e().count().next()")
    after = resident_bytes()
    grown, files = after[0] - before[0], after[1] - before[1]
    print(f"[{args.size}] knotwarden loaded {graphml.name} in {load_s:.1f} s; load average {os.getloadavg()}; "
          f"{grown / edges:.0f} resident bytes an edge, {(grown - files) / edges:.0f} of them the graph's "
          f"({files / 2**20:.1f} MiB the pages of files the load read first)")
    peer = None
    if not args.no_peer:
        peer = side.Peer(Path(args.scratch), csv, PEER_SCHEMA, timeout_ms=args.peer_timeout_ms)
        print(f"[{args.size}] Kùzu loaded the CSV in {peer.load_ms / 1e3:.1f} s")
    rows_out = []
    print(f"\n{'terminal     shape':<84} {'ours min/med ms':>17} {'Kùzu min/med ms':>17} {'Kùzu/ours':>9}  note")
    asked = LISTED if args.listed else [translate(shape) for shape in shapes(args.shapes, args.seed)]
    for name, script, cypher, kind in asked:
        if args.only and not any(part in script for part in args.only):
            continue
        ours_ms, theirs_ms, note, answer, rows = [], [], "", None, None
        for r in range(args.rounds):
            if note.startswith("refused"):
                break
            try:
                ms, answer = time_ours(graph, script)
                ours_ms.append(ms)
            except Exception as e:  # a refusal under the default limits, reported as such
                note = "refused: " + first_line(e)
            if peer is not None and (r == 0 or theirs_ms):
                reply = peer.reply(cypher)
                if "error" in reply:
                    note = (note + "; " if note else "") + "peer: " + reply["error"].splitlines()[0][:60]
                else:
                    theirs_ms.append(reply["ms"])
                    rows = reply["rows"]  # a later round may be interrupted
            # A slow shape is timed twice, not --rounds times.
            if r >= 1 and max(ours_ms + theirs_ms + [0]) > 2000:
                break
        if peer is not None and ours_ms and theirs_ms and not same(kind, answer, rows):
            note = (note + "; " if note else "") + f"ANSWERS DIFFER: ours {str(answer)[:40]} peer {str(rows)[:40]}"
        ours = side.stats(ours_ms) if ours_ms else None
        theirs = side.stats(theirs_ms) if theirs_ms else None
        ratio = theirs[1] / ours[1] if ours and theirs else None
        rows_out.append((name, ours, theirs, ratio, note))
        fmt = lambda s: f"{s[0]:8.2f}/{s[1]:8.2f}" if s else f"{'-':>17}"
        shown = f"{ratio:9.3f}" if ratio else f"{'-':>9}"
        print(f"{name[:84]:<84} {fmt(ours)} {fmt(theirs)} {shown}  {note}")
        if args.show_scripts:
            print(f"    {script}\n    {cypher}")
    if peer is not None:
        peer.close()
    summary(rows_out)


def summary(rows):
    timed = [r for r in rows if r[3] is not None]
    refused = [r for r in rows if r[4].startswith("refused")]
    differ = [r for r in rows if "ANSWERS DIFFER" in r[4]]
    print(f"\n{len(rows)} shapes: {len(timed)} timed on both sides, {len(refused)} refused under the default limits, "
          f"{len(differ)} with different answers")
    if timed:
        ratios = [r[3] for r in timed]
        slower = sum(1 for x in ratios if x < 1)
        print(f"Kùzu / knotwarden by the median: min {min(ratios):.3f}, median {statistics.median(ratios):.2f}, "
              f"max {max(ratios):.1f}; {slower} of {len(timed)} slower than Kùzu")
        print("ten worst:")
        for name, ours, theirs, ratio, note in sorted(timed, key=lambda r: r[3])[:10]:
            print(f"  {ratio:8.3f}  {name[:90]}  (ours {ours[1]:.2f} ms, Kùzu {theirs[1]:.2f} ms)")
    if refused:
        print("refused:")
    for name, _, _, _, note in refused:
        print(f"  {name[:100]}: {note}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="small", choices=sorted(gen_fixtures.SIZES))
    ap.add_argument("--shapes", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=105)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--peer-timeout-ms", type=int, default=60_000)
    ap.add_argument("--scratch", default=os.environ.get("KW_SHAPES_SCRATCH", "/tmp/kw-traversal-shapes"))
    ap.add_argument("--show-scripts", action="store_true")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="run only the shapes whose script contains TEXT (may be given more than once)")
    ap.add_argument("--listed", action="store_true", help="the listed shapes in place of the generated ones")
    run(ap.parse_args())


if __name__ == "__main__":
    main()
