"""has_label() on the vertices a move reaches, answered from the labels'
members where the vertices are many: one label, several, one no vertex
holds, with other filters beside it, into counts, dedup counts, sums,
group counts and lists whose order shows. Each shape is checked against
the same script run one traverser at a time (under a sack) and with the
optimizer off, on one thread and several, plain, `atomic=True` and
`dry_run`; on a graph whose removed vertices' slots later vertices took
with other labels, and whose vertices were added after the load too."""

import itertools
import random

import pytest

from every_way import assert_as_one_traverser_at_a_time, edges_per_thread, seeded_graph, skewed_ends


@pytest.fixture(scope="module")
def labelled(tmp_path_factory):
    g = seeded_graph(tmp_path_factory.mktemp("labelled") / "graph.graphml", 23, 1_500, 6_000,
                     vertex_keys={"labelV": ("string", lambda rng, i: "mpq"[i % 7 % 3]),
                                  "age": ("int", lambda rng, i: i % 70)},
                     edge_keys={"labelE": ("string", lambda rng, k: "ab"[k % 2])},
                     ends=skewed_ends(2, loops=0.03), edge_id=lambda k, copy: f"e{k}")
    # Removed vertices whose slots later vertices take, with other labels,
    # and edges into them.
    g.execute('g.v("3", "10", "17").drop().iterate();'
              'g.add_v("m").property(T.id, "new1").property("age", 5).iterate();'
              'g.add_v("q").property(T.id, "new2").property("age", 50).iterate();'
              'g.add_v("p").property(T.id, "new3").property("age", 9).iterate();'
              'g.v("0", "1", "2", "4").as("x").v("new1", "new2", "new3").add_e("a").from("x").iterate();'
              'g.v("new2").as("x").v("5", "6", "new1").add_e("b").from("x").iterate()')
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


STARTS = ['v()', 'v().has_label("q")', 'v().has("age", P.lt(20))', 'v("0", "1", "new2", "1")']
MOVES = ['out()', 'in()', 'both()', 'in_e().out_v()', 'out_e("a").in_v()', 'both_e().other_v()']
LABELS = ['has_label("p")', 'has_label("m", "q")', 'has_label("none")', 'has_label("q").has("age", P.gt(30))',
          'has("age", P.gt(30)).has_label("m")']
ENDS = ['count().next()', 'dedup().count().next()', 'values("age").sum().to_list()',
        'group_count().by("age").next()', 'dedup().id().to_list()', 'limit(9).id().to_list()', 'id().to_list()']


def _shapes():
    shapes = []
    # Every move, label filter and end from v(); then after earlier moves.
    for i, (move, labels, end) in enumerate(itertools.product(MOVES, LABELS, ENDS)):
        shapes.append(f'{STARTS[i % len(STARTS)]}.{move}.{labels}.{end}')
    rng = random.Random(105)
    for i in range(40):
        before = rng.choice(MOVES) + rng.choice(['', '.barrier()', '.' + rng.choice(LABELS)])
        shapes.append(f'{STARTS[i % len(STARTS)]}.{before}.{rng.choice(MOVES)}.{rng.choice(LABELS)}.{rng.choice(ENDS)}')
    return shapes


def _ordered(value):
    """A map as its entries in order, so that the order of its keys counts."""
    if isinstance(value, dict):
        return [(k, _ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [_ordered(v) for v in value]
    return value


@pytest.mark.parametrize("shape", _shapes())
def test_label_tests_after_a_move_answer_as_one_traverser_at_a_time(labelled, shape):
    assert_as_one_traverser_at_a_time(labelled, shape, _ordered)


def test_a_label_test_sees_the_writes_of_its_own_unit(labelled):
    # A vertex added and one removed earlier in the same script, run as
    # one unit: the labels' members are those the unit sees.
    writes = ('g.add_v("p").property(T.id, "late").iterate(); g.v("new1").drop().iterate();'
              'g.v("0", "1", "2", "4").as("x").v("late").add_e("a").from("x").iterate();')
    for end in ('count().next()', 'dedup().id().to_list()'):
        tail = 'v().out().has_label("p", "m").' + end
        expected = labelled.dry_run(writes + 'g.with_sack(0).' + tail).result
        for head in ('g.', 'g.with("traversal.threads", 4).'):
            assert labelled.dry_run(writes + head + tail).result == expected, head + tail
