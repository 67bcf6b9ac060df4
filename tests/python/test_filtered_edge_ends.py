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
import random

import pytest

import knotwarden as kw
from every_way import assert_as_one_traverser_at_a_time


@pytest.fixture(scope="module")
def edged(tmp_path_factory):
    """Skewed degrees, self-loops, two edge labels, an integer edge key
    some edges lack, and removed edges and vertices whose slots later ones
    take; the threads' thresholds lowered."""
    rng = random.Random(31)
    n, edges = 1_000, 5_000
    path = tmp_path_factory.mktemp("edged") / "graph.graphml"
    with open(path, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
                  '  <key id="labelV" for="node" attr.name="labelV" attr.type="string"/>\n'
                  '  <key id="age" for="node" attr.name="age" attr.type="int"/>\n'
                  '  <key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>\n'
                  '  <key id="w" for="edge" attr.name="w" attr.type="int"/>\n'
                  '  <graph id="G" edgedefault="directed">\n')
        for i in range(n):
            out.write(f'    <node id="{i}"><data key="labelV">{"mp"[i % 3 == 0]}</data>'
                      f'<data key="age">{i % 60}</data></node>\n')
        for k in range(edges):
            s = int(n * rng.random() ** 3)
            d = s if rng.random() < 0.05 else rng.randrange(n)
            w = "" if rng.random() < 0.1 else f'<data key="w">{rng.randrange(100)}</data>'
            out.write(f'    <edge id="e{k}" source="{s}" target="{d}"><data key="labelE">{"ab"[k % 3 == 0]}</data>'
                      f'{w}</edge>\n')
        out.write("  </graph>\n</graphml>\n")
    g = kw.Graph.from_graphml(str(path))
    g.execute('g.v("7").drop().iterate(); g.e("e5", "e9", "e11").drop().iterate();'
              'g.add_v("p").property(T.id, "late").property("age", 4).iterate();'
              'g.v("late").as("x").v("0", "1", "late").add_e("a").from("x").property("w", 3).iterate()')
    g.set_limits(unlimited=True)
    kw._testing.edges_per_thread(64)
    try:
        yield g
    finally:
        kw._testing.edges_per_thread()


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
