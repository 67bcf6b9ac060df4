"""Moves over edges to their far ends: `both_e().other_v()` (the incoming
list first, then the outgoing one, each edge to the end other than the
vertex it was left from), with filters on the edges between, and
`out_e()`/`in_e()` with edge filters before their far end, into every kind
of end: counts, distinct ends, sums and means, group counts, top-k, limits
and whole lists, whose order and bulks show. Each shape is drawn from its
dimensions and checked against the same script run one traverser at a
time (under a sack) and with the optimizer off, on one thread and several,
plain, `atomic=True` and `dry_run`.

Moves back to the vertex each edge left from, `out_e()...out_v()`,
`in_e()...in_v()` and `both_e()`'s `out_v()`/`in_v()` (back on one list,
to the far end on the other), are checked the same way into every kind of
end and further moves, errors matching as answers do; such ends also
answer under an operation limit below a traverser per edge."""

import itertools
import random

import pytest

import knotwarden as kw
from every_way import (ROADS, assert_as_one_traverser_at_a_time, edges_per_thread, entries, seeded_graph,
                       skewed_graph_with_a_reborn_vertex)


@pytest.fixture(scope="module")
def looped(tmp_path_factory):
    """Skewed degrees, self-loops and parallel edges, two edge labels, an
    integer key on the edges, a removed vertex whose slot a later one takes,
    and the threads' thresholds lowered so that small moves take them."""
    g = skewed_graph_with_a_reborn_vertex(
        tmp_path_factory.mktemp("looped") / "graph.graphml", 9, 1_500, 5_000,
        {"w": ("int", lambda rng, k: rng.randrange(100))}, ('.property("w", 5)', '.property("w", 50)'))
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


STARTS = ['v()', 'v().has_label("m")', 'v().has("age", P.lt(20))', 'v("0", "1", "reborn", "1")']
OTHER_END = ['both_e().other_v()', 'both_e("a").other_v()', 'both_e().has("w", P.lt(40)).other_v()',
             'both_e().has("w", P.gt(10)).has_label("b").other_v()']
MOVES = ['out()', 'both()', 'in_e().has("w", P.gt(60)).out_v()', 'out_e().has("w", P.lt(30)).in_v()']
FILTERS = ['has_label("p")', 'has("age", P.gt(30))']
ENDS = [
    'count().next()',
    'dedup().count().next()',
    'values("age").sum().to_list()',
    'values("age").mean().to_list()',
    'group_count().by("age").next()',
    'dedup().id().to_list()',
    'order().by("age", Order.desc).by(T.id).limit(7).id().to_list()',
    'order().by("age").limit(9).values("age").to_list()',
    'limit(9).id().to_list()',
    'id().to_list()',
]


def _shapes(count=40):
    rng = random.Random(105)
    shapes = []
    for i in range(count):
        moves = [rng.choice(OTHER_END)] + [rng.choice(MOVES + OTHER_END) for _ in range(rng.randint(0, 2))]
        rng.shuffle(moves)
        body = STARTS[i % len(STARTS)]
        for move in moves:
            body += "." + move
            if rng.random() < 0.3:
                body += "." + rng.choice(FILTERS)
        shapes.append(body + "." + ENDS[(i + i // len(STARTS)) % len(ENDS)])
    # A move with a filter on its edges, alone, into a count and a dedup count.
    shapes += [f'v().{move}.{end}' for move in MOVES[2:] for end in ENDS[:2]]
    return shapes


@pytest.mark.parametrize("shape", _shapes())
def test_moves_to_the_other_end_answer_as_one_traverser_at_a_time(looped, shape):
    expected = entries(looped.execute("g.with_sack(0)." + shape))
    assert expected not in (0, [], [[]], [0])
    assert entries(looped.execute('g.with("optimizer.disabled", ["all"]).' + shape)) == expected
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert entries(looped.execute(script)) == expected, script
        assert entries(looped.execute(script, atomic=True)) == expected, script
        assert entries(looped.dry_run(script).result) == expected, script


def test_a_child_takes_the_other_end_as_its_parent_would():
    # Inside a child the edges' paths continue the parent's: other_v()
    # still reads the vertex each edge was left from.
    g = kw.Graph.tinkerpop_modern()
    for shape in ('v().as("x").local(__.both_e().has("weight", P.gt(0.3)).other_v().id().fold()).to_list()',
                  'v().as("x").where(__.both_e("created").other_v().has_label("software")).id().to_list()',
                  'v().out().as("y").map(__.both_e().other_v().count()).to_list()'):
        expected = g.execute("g.with_sack(0)." + shape)
        assert g.execute("g." + shape) == expected == g.execute('g.with("optimizer.disabled", ["all"]).' + shape)


# Edge steps and their end steps: back to the vertex each edge left from
# (out_e().out_v(), in_e().in_v()), both_e() back on one list and to the
# far end on the other (out_v(), in_v()), and far ends beside them.
EDGE_STEPS = [('out_e()', 'out_v()'), ('out_e("a")', 'out_v()'), ('in_e()', 'in_v()'), ('in_e("b", "a")', 'in_v()'),
              ('both_e()', 'out_v()'), ('both_e("b")', 'in_v()'), ('in_e("a")', 'out_v()'), ('both_e()', 'other_v()')]
# None; a column the edges hold; a comparison the edges' integers cannot take.
EDGE_FILTERS = ['', '.has("w", P.lt(40))', '.has("w", P.gt("x"))']
# Filters on the vertices reached, before the end.
VERTEX_FILTERS = ['', '.has_label("p")', '.has("age", P.gt(30))']
NEAR_ENDS = ['count().next()', 'dedup().count().next()', 'values("age").sum().to_list()',
             'values("age").mean().to_list()', 'group_count().by("age").next()', 'limit(9).id().to_list()',
             'dedup().id().to_list()', 'order().by("age", Order.desc).by(T.id).limit(7).id().to_list()',
             'out().count().next()', 'in().dedup().limit(7).id().to_list()']


def _near_shapes():
    shapes = []
    # Every edge step, edge filter and end, from each start in turn.
    for i, ((step, end_step), filt, end) in enumerate(itertools.product(EDGE_STEPS, EDGE_FILTERS, NEAR_ENDS)):
        vertex_filter = VERTEX_FILTERS[i // len(STARTS) % len(VERTEX_FILTERS)]
        shapes.append(f'{STARTS[i % len(STARTS)]}.{step}{filt}.{end_step}{vertex_filter}.{end}')
    # After moves merged on the frontier, with and without a lazy barrier,
    # and two moves back in a row.
    for i, (before, (step, end_step), filt) in enumerate(itertools.product(
            ['both()', 'out().barrier()', 'in_e().out_v().has_label("p")', 'both_e().in_v()'],
            EDGE_STEPS[:6], EDGE_FILTERS)):
        shapes.append(f'v().{before}.{step}{filt}.{end_step}.{NEAR_ENDS[i % len(NEAR_ENDS)]}')
    return shapes


NEAR_SHAPES = _near_shapes()


@pytest.mark.parametrize("shape", NEAR_SHAPES)
def test_moves_back_to_the_near_end_answer_as_one_traverser_at_a_time(looped, shape):
    assert_as_one_traverser_at_a_time(looped, shape)


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    """60 vertices, each with an integer `age` below 7, and 400k random
    edges among them, each with an integer `w` below 100."""
    return seeded_graph(tmp_path_factory.mktemp("dense") / "dense.graphml", 9, 60, 400_000,
                        vertex_keys={"age": ("int", lambda rng, v: v % 7)},
                        edge_keys={"w": ("int", lambda rng, k: rng.randrange(100))})


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", ['v().out_e().has("w", P.gte(5)).out_v().count()',
                                   'v().in_e().in_v().count()',
                                   'v().out_e().has("w", P.gte(5)).out_v().dedup().count()',
                                   'v().in_e().in_v().dedup().count()',
                                   'v().both_e().out_v().values("age").sum()',
                                   'v().out_e().has("w", P.gte(5)).out_v().values("age").mean()',
                                   'v().both_e().has("w", P.gte(5)).in_v().group_count().by("age")',
                                   'v().both_e().in_v().out().dedup().count()',
                                   'v().out_e().has("w", P.gte(5)).out_v().has("age", P.gt(2)).count()',
                                   'v().in_e().in_v().order().by("age", Order.desc).limit(5).id()'])
def test_the_near_ends_answer_under_a_limit_below_a_traverser_per_edge(dense, road, shape):
    # A traverser per edge, and another per end, costs far more than the
    # limit (the run of one traverser at a time is refused); the walkers
    # and the edge table's column far less.
    one_at_a_time = "g.with_sack(0)." + shape
    expected = ROADS[road](dense, one_at_a_time)
    dense.set_limits(max_operations=100_000)
    try:
        assert ROADS[road](dense, "g." + shape) == expected
        with pytest.raises(Exception, match="max_operations"):
            ROADS[road](dense, one_at_a_time)
    finally:
        dense.set_limits(max_operations=10_000_000)
