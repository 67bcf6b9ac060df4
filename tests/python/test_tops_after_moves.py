"""order().by(key).limit(n) (and range()) over the edges a move hands on,
after starts, filters and earlier moves, merged or not: the records the
limit gets are the first of the stable sort of every edge, each with the
bulk of its walker, in the order ties keep. Each shape is checked against
the same script run one traverser at a time (under a sack) and with the
optimizer off, on one thread and several, plain, `atomic=True` and
`dry_run`, errors matching as answers do; and such a top-k answers under
an operation limit below a traverser per edge."""

import itertools
import random

import pytest

from every_way import (ROADS, assert_as_one_traverser_at_a_time, edges_per_thread, seeded_graph,
                       skewed_ends, skewed_graph_with_a_reborn_vertex)


@pytest.fixture(scope="module")
def tied(tmp_path_factory):
    """Skewed degrees, self-loops and parallel edges, two edge labels, a
    float key `w` of few values (ties everywhere) that some edges lack and
    one holds as text, an integer key `k`, and a removed vertex whose slot
    a later one takes; the threads' thresholds lowered."""
    g = skewed_graph_with_a_reborn_vertex(
        tmp_path_factory.mktemp("tied") / "graph.graphml", 11, 1_200, 4_000,
        {"w": ("double", lambda rng, k: None if rng.random() < 0.1 else rng.randrange(8) / 8),
         "k": ("int", lambda rng, k: rng.randrange(50))},
        ('.property("w", 0.5).property("k", 1)', '.property("w", 0.25)'))
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


STARTS = ['v()', 'v().has_label("m")', 'v().has("age", P.lt(20))', 'v("0", "1", "reborn", "1")']
# Before the edges: nothing, moves whose walkers merge at a lazy barrier
# (bulks above one), a move no barrier merges, and a dedup().
BEFORE = ['', 'out().barrier().', 'both().', 'in_e().out_v().has_label("p").', 'out().', 'out().dedup().']
EDGES = ['out_e()', 'in_e("a")', 'both_e()', 'out_e().has("w", P.lt(0.5))', 'both_e().has_label("b")',
         'in_e().has("k", P.gt(10))']
ENDS = ['order().by("w", Order.desc).limit(7).id().to_list()',
        'order().by("w").limit(9).values("w").to_list()',
        'order().by("w").range(3, 11).id().to_list()',
        'order().by("w", Order.desc).by("k").limit(5).id().to_list()',
        'order().by("k").limit(1).id().to_list()']


def _shapes():
    shapes = []
    # Every edge step and end from v(); then drawn from the rest.
    for edges, end in itertools.product(EDGES, ENDS):
        shapes.append(f'v().{edges}.{end}')
    rng = random.Random(105)
    for i in range(60):
        shapes.append(f'{STARTS[i % len(STARTS)]}.{rng.choice(BEFORE)}{rng.choice(EDGES)}.{rng.choice(ENDS)}')
    # A filter that fails on the edges, and a key that sorts a text among numbers.
    shapes += ['v().out_e().has("w", P.gt("x")).order().by("w").limit(3).id().to_list()',
               'v().both().out_e().order().by("k", Order.desc).limit(4).values("k").to_list()',
               'e().out_v().out_e().order().by("w").limit(6).id().to_list()']
    # Edges fed from the list of their far end, after and beside the near one.
    shapes += ['v().both_e().order().by("k").range(20, 40).id().to_list()',
               'v().in().both_e().order().by("w", Order.desc).range(30, 45).id().to_list()',
               'v().out().in_e().order().by("k", Order.desc).limit(25).id().to_list()']
    return shapes


@pytest.mark.parametrize("shape", _shapes())
def test_a_top_k_of_a_move_answers_as_one_traverser_at_a_time(tied, shape):
    assert_as_one_traverser_at_a_time(tied, shape)


def test_the_text_key_sorts_among_the_numbers(tied):
    # One edge holds `w` as text: the top-k reads it from the record, as
    # order() does, where the column has no number for it.
    tied.execute('g.e("e5-0").property("w", "x").iterate()')
    try:
        for shape in ('v().out_e().order().by("w", Order.desc).limit(3).values("w").to_list()',
                      'v().out().barrier().out_e().order().by("w").limit(5).id().to_list()'):
            expected = tied.execute("g.with_sack(0)." + shape)
            assert tied.execute("g." + shape) == expected
    finally:
        tied.execute('g.e("e5-0").property("w", 0.125).iterate()')


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    """60 vertices and 400k random edges among them, each with a float `w`."""
    return seeded_graph(tmp_path_factory.mktemp("dense") / "dense.graphml", 9, 60, 400_000,
                        edge_keys={"w": ("double", lambda rng, k: rng.randrange(1000) / 4)})


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", ['v().out_e().has("w", P.gt(10)).order().by("w", Order.desc).limit(10).id().to_list()',
                                   'v().both_e().order().by("w").range(2, 9).id().to_list()'])
def test_a_top_k_of_a_move_answers_under_a_limit_below_a_traverser_per_edge(dense, road, shape):
    # A traverser per edge that passes costs well over a million
    # operations; the walkers and a heap of ten far less than the limit.
    expected = ROADS[road](dense, "g.with_sack(0)." + shape)
    dense.set_limits(max_operations=100_000)
    try:
        assert ROADS[road](dense, "g." + shape) == expected
    finally:
        dense.set_limits(max_operations=10_000_000)


@pytest.mark.parametrize("shape", ['v().out().order().by("age").limit(9).id().to_list()',
                                   'v().in().order().by("age", Order.desc).range(2, 12).values("age").to_list()',
                                   'v().both().out().order().by("age").limit(30).id().to_list()',
                                   'e().in_v().order().by("age", Order.desc).limit(6).id().to_list()',
                                   'v().in().order().by("age", Order.desc).limit(4).values("age").to_list()',
                                   'v().out().order().by("age").range(0, 40).values("age").to_list()'])
def test_a_top_k_of_the_vertices_moves_reach_reads_their_keys_as_order_does(tied, shape):
    # Vertices without the key drop out, a text sorts among the numbers, a
    # float among the integers; the low ages that win are what changes.
    writes = ['g.v("5", "7", "77").properties("age").drop().iterate()', 'g.v("1").property("age", "x").iterate()',
              'g.v("2").property("age", 0.5).iterate()', 'g.v("71").property("age", 69.5).iterate()']
    tied.execute("; ".join(writes))
    try:
        assert_as_one_traverser_at_a_time(tied, shape)
    finally:
        tied.execute("; ".join(f'g.v("{i}").property("age", {i % 70}).iterate()' for i in (5, 7, 77, 1, 2, 71)))


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """3,000 vertices and 30,000 edges of two labels whose sources lean to a
    few hubs: an integer key `k` of few values, and a key `m` whose integers
    some edges hold as floats (a column of both kinds) and a few lack; the
    threads' thresholds lowered."""
    g = seeded_graph(tmp_path_factory.mktemp("mixed") / "graph.graphml", 23, 3_000, 30_000,
                     edge_keys={"labelE": ("string", lambda rng, k: "a" if k % 3 else "b"),
                                "k": ("int", lambda rng, k: rng.randrange(6)),
                                "m": ("long", lambda rng, k: None if rng.random() < 0.05 else rng.randrange(40))},
                     ends=skewed_ends(3, loops=0.02), parallel=0.03, edge_id=lambda k, copy: f"e{k}-{copy}")
    g.execute('g.e().has("m", P.within(3, 17, 31)).property("m", __.values("m").math("_ + 0.5")).iterate();'
              'g.e().has("m", 12).property("m", 12.0).iterate()')
    # The least and the largest keys mix the kinds, so that the bound of
    # a few records falls among integers and floats.
    for ids, m in ((["e10-0", "e11-0", "e12-0"], "-1.5"), (["e13-0", "e14-0"], "-1"), (["e15-0", "e16-0"], "-0.5"),
                   (["e18-0"], "-2"), (["e20-0", "e21-0"], "50"), (["e22-0"], "50.0"), (["e23-0", "e24-0"], "49.5")):
        quoted = ", ".join(f'"{i}"' for i in ids)
        g.execute(f'g.e({quoted}).property("m", {m}).iterate()')
    # The least `k`, on edges of which some lack `m`: the order drops those.
    g.execute('g.e("e30-0", "e31-0", "e32-0", "e33-0", "e34-0").property("k", -1).iterate();'
              'g.e("e30-0", "e32-0").properties("m").drop().iterate()')
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


def _widened_shapes():
    """A start, a move before the edges or none, an edge step with labels
    or without, and an order of the mixed key first (alone, with a later
    key, or after one), under a limit or a range small or past 4,096."""
    starts = ['v()', 'v().has_label("vertex")', 'v("0", "1", "2", "1")']
    before = ['', 'out().', 'in().barrier().']
    edges = ['out_e()', 'in_e("a")', 'both_e()', 'out_e("b", "a")', 'both_e("b")']
    orders = ['order().by("m")', 'order().by("m", Order.desc)', 'order().by("m").by("k", Order.desc)',
              'order().by("m", Order.desc).by("k")', 'order().by("k").by("m")']
    takes = ['limit(6).id().to_list()', 'range(4095, 4110).id().to_list()', 'limit(5000).values("m").to_list()']
    rng = random.Random(1313)
    shapes = [f'v().{e}.{o}.{takes[0]}' for e in edges for o in orders[:2]]
    shapes += [f'v().{e}.order().by("k").by("m", Order.desc).limit(3).id().to_list()' for e in edges]
    for _ in range(30):
        shapes.append(f'{rng.choice(starts)}.{rng.choice(before)}{rng.choice(edges)}.{rng.choice(orders)}.'
                      f'{rng.choice(takes)}')
    return shapes


@pytest.mark.parametrize("shape", _widened_shapes())
def test_a_top_k_of_a_move_by_mixed_numbers_labels_and_later_keys_answers_as_one_traverser(mixed, shape):
    # Ties everywhere (few values of each key, parallel edges, self-loops):
    # the records a limit takes at the bound are those the stable sort puts
    # first.
    assert_as_one_traverser_at_a_time(mixed, shape)
