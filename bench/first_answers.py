"""First answers at two sizes, from Python under the default limits of
`Graph()`: `next()`, `limit(10)` after one to three hops, after a filter,
after `dedup()` and after `repeat()` (times, emit, until), the first value
of a `coalesce()` branch on the hub, an edge's first value. The graphs are
those of traversal_scale_bench.py (skewed random edges, an integer `age` on
every vertex, a double `weight` on every edge, written as GraphML and
loaded with `Graph.from_graphml`), at 10k vertices / 100k edges and at 1M /
10M. For each query it prints min and median wall time at both sizes and
their ratio; a refused query prints the error instead.

Beside the listed queries, first answers generated from their dimensions: a
start (all vertices, all edges, a property filter on either, one id), 0-2
moves (out, in, both, over an edge to its far end, and a last move onto
edges), an optional map step that makes one value of each element
(value_map, element_map, project, properties, several values, id, label,
path and path by(), local, map, select of a label, an element step or a
by() after it, the keys of a map), and a terminal (next(), limit(k), range(a, b)),
a fixed-seed sample of the product (`count`, 60 by default).

And the first answers after moves, the whole product of their dimensions:
one to three hops (out, in or both, as steps or as `repeat(...).times(n)`),
then nothing, a property filter or `dedup()`, then `next()`, `limit(10)` or
the first value of an edge the last vertex reached hands on.

    KW_BUILD=build/release scripts/kw-python bench/first_answers.py [rounds] [count]
"""

import itertools
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import traversal_scale_bench as scale  # noqa: E402

import knotwarden as kw  # noqa: E402

SIZES = [("10k/100k", 10_000, 100_000), ("1M/10M", 1_000_000, 10_000_000)]
QUERIES = [
    ("next after a hop", "g.v().out().next().id"),
    ("limit(10) after 1 hop", "g.v().out().limit(10).id().to_list()"),
    ("limit(10) after 2 hops", "g.v().out().out().limit(10).id().to_list()"),
    ("limit(10) after 3 hops", "g.v().out().out().out().limit(10).id().to_list()"),
    ("limit(10) after a filter", 'g.v().has("age", P.gt(30)).limit(10).id().to_list()'),
    ("limit(10) filter, hop", 'g.v().has("age", P.gt(30)).out().limit(10).id().to_list()'),
    ("limit(10) after dedup", "g.v().out().dedup().limit(10).id().to_list()"),
    ("limit(5) after repeat", "g.v().repeat(__.out()).times(3).limit(5).id().to_list()"),
    ("limit(10) after repeat, filter", 'g.v().repeat(__.out().has("age", P.gt(30))).times(2).limit(10).id().to_list()'),
    ("next after repeat", "g.v().repeat(__.out()).times(2).next().id"),
    ("limit(10) after repeat, emit", "g.v().repeat(__.out()).emit().times(3).limit(10).id().to_list()"),
    ("limit(10) after repeat, until", 'g.v().repeat(__.out()).until(__.has("age", P.gt(70))).limit(10).id().to_list()'),
    ("limit(10) after times, repeat", "g.v().times(2).repeat(__.out()).limit(10).id().to_list()"),
    ("coalesce on the hub, next", 'g.v("0").coalesce(__.out().values("age"), __.constant(0)).next()'),
    ("first value", 'g.v().values("age").limit(1).next()'),
    ("edge's first value", 'g.e().values("weight").limit(1).next()'),
    ("limit(10) edge values", 'g.v().out_e().values("weight").limit(10).to_list()'),
    ("range after 2 hops", "g.v().out().out().range(5, 15).id().to_list()"),
    ("limit(5) after a hop and repeat", "g.v().out().repeat(__.out()).times(2).limit(5).id().to_list()"),
    ("limit(5) after 2 hops and repeat", "g.v().out().out().repeat(__.out()).times(1).limit(5).id().to_list()"),
    ("limit(5) after 3 hops and repeat", "g.v().out().out().out().repeat(__.out()).times(1).limit(5).id().to_list()"),
    ("limit(5) after 2 hops and repeat, emit",
     "g.v().out().out().repeat(__.out()).emit().times(2).limit(5).id().to_list()"),
    ("limit(5) after 2 hops and repeat, until",
     'g.v().out().out().repeat(__.out()).until(__.has("age", P.gt(70))).limit(5).id().to_list()'),
    ("next after 2 hops and repeat, times(3)", "g.v().out().out().repeat(__.out()).times(3).next().id"),
    ("limit(10) after in, out and repeat, filter",
     'g.v().in().out().repeat(__.out().has("age", P.gt(30))).times(2).limit(10).id().to_list()'),
]


# What each start holds, and what each move, map step and terminal adds.
STARTS = [("v()", "v"), ("e()", "e"), ('v().has("age", P.gt(30))', "v"), ('e().has("weight", P.lt(0.5))', "e"),
          ('v("7")', "v")]
MOVES = {"v": [("out()", "v"), ("in()", "v"), ("both()", "v"), ("out_e().in_v()", "v"), ("in_e().out_v()", "v"),
               ("out_e()", "e")],
         "e": [("in_v()", "v"), ("out_v()", "v")]}
MAPS = {"v": ["", "value_map()", "element_map()", 'project("a", "n").by("age").by(__.properties().count())',
              'properties("age").value()', 'values("age", "age")', "id()", "label()", "path()",
              "local(__.properties().count())", "map(__.id())", 'as("x").select("x")', 'as("x").select("x").id()',
              'as("x").select("x").by("age")', "path().by(T.id)", "value_map().select(Column.keys)"],
        "e": ["", "value_map()", "element_map()", 'project("w").by("weight")', "properties().value()", "id()",
              "label()", "path()", "map(__.in_v().id())", 'as("x").select("x").out_v().id()', "path().by(T.id)"]}
TERMINALS = ["next()", "limit(10).to_list()", "range(5, 15).to_list()"]


def generated_queries(count, seed=105):
    """A fixed-seed sample of start x 0-2 moves x map step x terminal."""
    shapes = []
    for start, held in STARTS:
        walks = [((), held)]
        for _ in range(2):
            walks += [(w + (m,), to) for w, h in walks if len(w) == len(walks[-1][0]) for m, to in MOVES[h]]
        for (moves, end), step, terminal in itertools.product(dict.fromkeys(walks), MAPS["v"] + MAPS["e"], TERMINALS):
            if step not in MAPS[end]:
                continue
            parts = [start, *moves] + ([step] if step else []) + [terminal]
            shapes.append(".".join(["g", *parts]))
    shapes = list(dict.fromkeys(shapes))
    return [(f"generated {i}", q) for i, q in enumerate(random.Random(seed).sample(shapes, min(count, len(shapes))))]


HOP_DIRECTIONS = ["out", "in", "both"]
AFTER_HOPS = ["", '.has("age", P.gt(30))', ".dedup()"]
FIRST_ANSWERS = [".next().id", ".limit(10).id().to_list()", '.out_e().values("weight").limit(1).next()']


def first_answers_after_moves():
    """Hops x direction x steps or repeat() x what follows them x terminal."""
    out = []
    for hops, direction, as_repeat, after, terminal in itertools.product(
            range(1, 4), HOP_DIRECTIONS, (False, True), AFTER_HOPS, FIRST_ANSWERS):
        moves = f".repeat(__.{direction}()).times({hops})" if as_repeat else f".{direction}()" * hops
        query = f"g.v(){moves}{after}{terminal}"
        out.append((query, query))
    return out


def load(vertices, edges):
    folder = os.path.join(os.environ.get("KW_BUILD", "build/release"), "scale-bench")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"graph-{vertices}-{edges}.graphml")
    if not os.path.exists(path):
        ages, src, dst, weights = scale.generate(vertices, edges)
        scale.write_graphml(path, ages, src, dst, weights)
    return kw.Graph.from_graphml(path)


def timed(g, query, rounds):
    times = []
    answer = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        answer = g.execute(query)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times), answer


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    queries = QUERIES + generated_queries(count) + first_answers_after_moves()
    print(f"load: {os.getloadavg()}")
    figures = {}
    for name, vertices, edges in SIZES:
        g = load(vertices, edges)
        for label, query in queries:
            try:
                figures[(name, label)] = timed(g, query, rounds)
            except Exception as e:  # noqa: BLE001 - a refusal is the figure
                figures[(name, label)] = str(e).splitlines()[0]
        del g
    print(f"load: {os.getloadavg()}")
    print("| query | 10k/100k min / median | 1M/10M min / median | large ÷ small (median) |")
    print("|---|---|---|---|")
    for label, query in queries:
        cells = []
        for name, _, _ in SIZES:
            f = figures[(name, label)]
            cells.append(f if isinstance(f, str) else f"{f[0] * 1e3:.3f} / {f[1] * 1e3:.3f} ms")
        small, large = figures[(SIZES[0][0], label)], figures[(SIZES[1][0], label)]
        ratio = f"{large[1] / small[1]:.2f}" if not isinstance(small, str) and not isinstance(large, str) else "-"
        print(f"| `{query}` | {cells[0]} | {cells[1]} | {ratio} |")
    ratios = {label: figures[(SIZES[1][0], label)][1] / figures[(SIZES[0][0], label)][1] for label, _ in queries
              if not any(isinstance(figures[(name, label)], str) for name, _, _ in SIZES)}
    refused = [label for label, _ in queries if label not in ratios]
    outside = sorted((r, label) for label, r in ratios.items() if r > 3)
    print(f"\n{len(queries)} queries: {len(refused)} refused at some size, {len(outside)} over 3x at the large size")
    for r, label in outside[::-1]:
        print(f"  {r:8.2f}  {label}")


if __name__ == "__main__":
    main()
