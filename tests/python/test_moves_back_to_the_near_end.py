"""Moves over edges back to the vertex each edge left from:
`out_e()...out_v()` and `in_e()...in_v()`, with and without an edge label
and filters on the edges between, from every kind of start, into counts,
distinct ends, sums and limits. Each shape, drawn from its dimensions, is
checked against the same script run one traverser at a time (under a sack)
and with the optimizer off, on one thread and several, plain, `atomic=True`
and `dry_run`; errors must match as answers do. A count of the near ends
also answers under an operation limit below a traverser per edge."""

import itertools
import random

import pytest

import knotwarden as kw


@pytest.fixture(scope="module")
def looped(tmp_path_factory):
    """Skewed degrees, self-loops and parallel edges, two edge labels, an
    integer key on the edges, a removed vertex whose slot a later one takes,
    and the threads' thresholds lowered so that small moves take them."""
    rng = random.Random(105)
    n, edges = 600, 3_000
    path = tmp_path_factory.mktemp("near") / "graph.graphml"
    with open(path, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
                  '  <key id="labelV" for="node" attr.name="labelV" attr.type="string"/>\n'
                  '  <key id="age" for="node" attr.name="age" attr.type="int"/>\n'
                  '  <key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>\n'
                  '  <key id="w" for="edge" attr.name="w" attr.type="int"/>\n'
                  '  <graph id="G" edgedefault="directed">\n')
        for i in range(n):
            out.write(f'    <node id="{i}"><data key="labelV">{"m" if i % 3 == 0 else "p"}</data>'
                      f'<data key="age">{i % 70}</data></node>\n')
        for k in range(edges):
            s = int(n * rng.random() ** 3)
            d = s if rng.random() < 0.05 else rng.randrange(n)
            for _ in range(2 if rng.random() < 0.05 else 1):
                out.write(f'    <edge id="e{k}-{_}" source="{s}" target="{d}"><data key="labelE">'
                          f'{"a" if k % 2 else "b"}</data><data key="w">{rng.randrange(100)}</data></edge>\n')
        out.write("  </graph>\n</graphml>\n")
    g = kw.Graph.from_graphml(str(path))
    g.execute('g.v("12").drop().iterate(); g.add_v("p").property(T.id, "reborn").property("age", 3).iterate();'
              'g.add_e("a").from(__.v("reborn")).to(__.v("0")).property("w", 5).iterate();'
              'g.add_e("b").from(__.v("reborn")).to(__.v("reborn")).property("w", 50).iterate()')
    g.set_limits(unlimited=True)
    kw._testing.edges_per_thread(64)
    try:
        yield g
    finally:
        kw._testing.edges_per_thread()


STARTS = ['v()', 'v().has_label("m")', 'v().has("age", P.lt(20))', 'v("0", "1", "reborn", "1")']
EDGE_STEPS = {'out_e()': 'out_v()', 'out_e("a")': 'out_v()', 'in_e()': 'in_v()', 'in_e("b", "a")': 'in_v()'}
# None; a column the edges hold; a comparison the edges' integers cannot take.
EDGE_FILTERS = ['', '.has("w", P.lt(40))', '.has("w", P.gt("x"))']
ENDS = ['count().next()', 'dedup().count().next()', 'values("age").sum().to_list()', 'limit(9).id().to_list()']
SHAPES = [f'{start}.{step}{filt}.{end_step}.{end}'
          for start, (step, end_step), filt, end in itertools.product(STARTS, EDGE_STEPS.items(), EDGE_FILTERS, ENDS)]


def _answer(run, script):
    try:
        return run(script)
    except Exception as e:  # an error answers as a value does
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("shape", SHAPES)
def test_moves_back_to_the_near_end_answer_as_one_traverser_at_a_time(looped, shape):
    expected = _answer(looped.execute, "g.with_sack(0)." + shape)
    assert _answer(looped.execute, 'g.with("optimizer.disabled", ["all"]).' + shape) == expected
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert _answer(looped.execute, script) == expected, script
        assert _answer(lambda s: looped.execute(s, atomic=True), script) == expected, script
        assert _answer(lambda s: looped.dry_run(s).result, script) == expected, script


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    """60 vertices and 400k random edges among them, each with an integer
    `w` below 100."""
    rng = random.Random(9)
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="w" for="edge" attr.name="w" attr.type="int"/>', '<graph edgedefault="directed">']
    lines += [f'<node id="{v}"/>' for v in range(60)]
    lines += [f'<edge source="{rng.randrange(60)}" target="{rng.randrange(60)}"><data key="w">{rng.randrange(100)}'
              '</data></edge>' for _ in range(400_000)]
    lines.append("</graph></graphml>")
    path = tmp_path_factory.mktemp("dense") / "dense.graphml"
    path.write_text("\n".join(lines))
    return kw.Graph.from_graphml(str(path))


ROADS = {
    "plain": lambda g, s: g.execute(s),
    "atomic": lambda g, s: g.execute(s, atomic=True),
    "dry_run": lambda g, s: g.dry_run(s).result,
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", ['v().out_e().has("w", P.gte(5)).out_v().count()',
                                   'v().in_e().in_v().count()'])
def test_a_count_of_the_near_ends_answers_under_a_limit_below_a_traverser_per_edge(dense, road, shape):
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
