"""e(), of every label or of some, with filters on its edges, then the
edges' ends (out_v(), in_v(), both_v()) merged at the vertices they reach:
one pass over the edges that pass, the ends in first-touch order with the
number of ends at each vertex as its bulk, into counts, dedup counts,
filters, further moves, sums, group counts and lists whose order shows; a
filter that fails fails at the first edge in the table's order. Each shape
is checked against the same script run one traverser at a time (under a
sack) and with the optimizer off, on one thread and several, plain,
`atomic=True` and `dry_run`, errors matching as answers do."""

import itertools

import pytest

from every_way import assert_as_one_traverser_at_a_time, edges_per_thread, seeded_graph, skewed_ends


@pytest.fixture(scope="module")
def edged(tmp_path_factory):
    """Skewed degrees, self-loops, two edge labels, an integer edge key
    some edges lack, and removed edges and vertices whose slots later ones
    take; the threads' thresholds lowered."""
    g = seeded_graph(tmp_path_factory.mktemp("edged") / "graph.graphml", 31, 1_000, 5_000,
                     vertex_keys={"labelV": ("string", lambda rng, i: "mp"[i % 3 == 0]),
                                  "age": ("int", lambda rng, i: i % 60)},
                     edge_keys={"labelE": ("string", lambda rng, k: "ab"[k % 3 == 0]),
                                "w": ("int", lambda rng, k: None if rng.random() < 0.1 else rng.randrange(100))},
                     ends=skewed_ends(3, loops=0.05), edge_id=lambda k, copy: f"e{k}")
    g.execute('g.v("7").drop().iterate(); g.e("e5", "e9", "e11").drop().iterate();'
              'g.add_v("p").property(T.id, "late").property("age", 4).iterate();'
              'g.v("late").as("x").v("0", "1", "late").add_e("a").from("x").property("w", 3).iterate()')
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


STARTS = ['e()', 'e().has_label("a")', 'e().has_label("b", "a")']
EDGE_FILTERS = ['', '.has("w", P.lt(40))', '.has("w", P.gt(10)).has_label("a")', '.has("w", P.gt("x"))',
                '.has_label("none")']
ENDS = ['out_v()', 'in_v()', 'both_v()']
AFTER = ['count().next()', 'dedup().count().next()', 'has_label("m").count().next()',
         'barrier().out().count().next()', 'out().values("age").sum().to_list()',
         'barrier().group_count().by("age").next()', 'dedup().id().to_list()', 'barrier().limit(9).id().to_list()',
         'in().dedup().limit(7).id().to_list()']


def _shapes():
    shapes = []
    for i, (start, filt, end) in enumerate(itertools.product(STARTS, EDGE_FILTERS, ENDS)):
        for k in range(3):
            shapes.append(f'{start}{filt}.{end}.{AFTER[(i * 3 + k) % len(AFTER)]}')
    return shapes


@pytest.mark.parametrize("shape", _shapes())
def test_the_ends_of_filtered_edges_answer_as_one_traverser_at_a_time(edged, shape):
    assert_as_one_traverser_at_a_time(edged, shape)
