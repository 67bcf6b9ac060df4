"""Sums, means, minima and maxima of the edges an edge step walks from the
vertices a move reached, where the move came from most of the vertices:
the answer one traverser at a time gives (under a sack), bit for bit,
through `execute`, `atomic=True` and `dry_run`, on one thread and four.

The shapes come from their dimensions: a start (every vertex, a label, a
property filter, or the ends of a first move, whose walkers carry bulks
and stand in first-touch order), a move, an edge step on one list or on
both, a filter on the edges or none (on the key read, on another one, of
floats or of integers), the key read (floats, integers, or floats and
integers mixed) and the reducer. The graph's edges come in no order of
their sources, its slots have holes, and some values were written after
the load, so that each list's values stand in a copy along the lists
that writes keep current."""

import random

import pytest

import knotwarden as kw

STARTS = ['v()', 'v().has_label("m")', 'v().has("age", P.lt(60))', 'v().out()', 'v().in("a")']
MOVES = ['out()', 'in()', 'both()', 'out("a")']
EDGES = ['in_e()', 'out_e()', 'both_e()']
EDGE_FILTERS = ['', '.has("f", P.gt(0.25))', '.has("k", P.lt(100))', '.has("w", P.lt(0.5))']
KEYS = ['f', 'k', 'w']
REDUCERS = ['sum', 'mean', 'min', 'max']


def _shapes():
    # Every edge step meets every filter and key; the rest is drawn.
    rng = random.Random(1105)
    shapes = []
    for i, (edges, edge_filter, key) in enumerate(
            (e, f, k) for e in EDGES for f in EDGE_FILTERS for k in KEYS):
        start, move = STARTS[i % len(STARTS)], rng.choice(MOVES)
        reducer = REDUCERS[(i + i // len(REDUCERS)) % len(REDUCERS)]
        shapes.append(f'{start}.{move}.{edges}{edge_filter}.values("{key}").{reducer}().to_list()')
    return shapes


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    n, edges = 3_000, 40_000
    rng = random.Random(31)
    path = tmp_path_factory.mktemp("edge-reductions") / "graph.graphml"
    with open(path, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                  '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
                  '  <key id="labelV" for="node" attr.name="labelV" attr.type="string"/>\n'
                  '  <key id="age" for="node" attr.name="age" attr.type="int"/>\n'
                  '  <key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>\n'
                  '  <key id="f" for="edge" attr.name="f" attr.type="double"/>\n'
                  '  <key id="w" for="edge" attr.name="w" attr.type="double"/>\n'
                  '  <key id="k" for="edge" attr.name="k" attr.type="long"/>\n'
                  '  <graph id="G" edgedefault="directed">\n')
        for i in range(n):
            out.write(f'    <node id="{i}"><data key="labelV">{"m" if i % 3 == 0 else "p"}</data>'
                      f'<data key="age">{i % 90}</data></node>\n')
        for i in range(edges):
            # Skewed sources in no order: a few walkers are the first to
            # reach many far ends, most one or none.
            s, d = int(n * rng.random() ** 3), rng.randrange(n)
            data = f'<data key="labelE">{"a" if i % 3 else "b"}</data>'
            if i % 41:
                data += f'<data key="f">{rng.random() * 2.0 ** rng.randint(-30, 30)!r}</data>'
            if i % 37:
                data += f'<data key="w">{rng.random()!r}</data>'
            if i % 7:
                data += f'<data key="k">{rng.randint(-300, 700)}</data>'
            out.write(f'    <edge id="e{i}" source="{s}" target="{d}">{data}</edge>\n')
        out.write("  </graph>\n</graphml>\n")
    g = kw.Graph.from_graphml(str(path))
    # Integers among the floats of "w", floats rewritten, and holes in the
    # vertex slots, one of them taken again.
    g.execute('for i in 0..40 { g.e("e" + (i * 997).to_string()).property("w", i % 4).iterate(); '
              'g.e("e" + (i * 991 + 5).to_string()).property("f", i * 0.125).iterate(); }')
    g.execute('g.v("11", "400", "2999").drop().iterate(); '
              'g.add_v("m").property(T.id, "late").property("age", 3).iterate(); '
              'g.add_e("a").from(__.v("late")).to(__.v("0")).property("f", 0.75).property("k", 5).iterate()')
    g.set_limits(unlimited=True)
    # Enough threads for a graph this small.
    kw._testing.edges_per_thread(2048)
    try:
        yield g
    finally:
        kw._testing.edges_per_thread()


@pytest.mark.parametrize("shape", _shapes())
def test_edge_reductions_after_a_move_add_as_one_traverser_at_a_time(graph, shape):
    expected = graph.execute("g.with_sack(0)." + shape)
    # With the optimizer off nothing merges and the floats round at other
    # adds: only extremes and sums of integers can agree.
    if "min()" in shape or "max()" in shape or ('values("k").sum()' in shape):
        assert graph.execute('g.with("optimizer.disabled", ["all"]).' + shape) == expected, shape
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert graph.execute(script) == expected, script
        assert graph.execute(script, atomic=True) == expected, script
        assert graph.dry_run(script).result == expected, script


def test_edge_reductions_after_a_move_follow_writes(graph):
    # The values each list holds along it change with the writes of a unit:
    # the same run sees them in the unit and after it.
    shape = 'v().out().in_e().has("f", P.lt(0.5)).values("f").mean().to_list()'
    before = graph.execute("g." + shape)
    script = ('g.e("e3", "e4", "e5").property("f", 0.0625).iterate(); '
              f'[g.{shape}, g.with_sack(0).{shape}]')
    in_unit = graph.dry_run(script).result
    assert in_unit[0] == in_unit[1]
    assert in_unit[0] != before
    assert graph.execute("g." + shape) == before
