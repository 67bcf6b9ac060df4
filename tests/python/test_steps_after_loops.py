"""A repeat() with steps between it and the limit that takes its answers
(filters, moves, dedup(), values) stops once those steps make what the
limit takes: the answers are those of the whole loop, bulks and order
included, and a run pays for the walks its answers need."""

import random
from itertools import product

import pytest

import knotwarden as kw
from every_way import answer, assert_as_one_traverser_at_a_time, hubbed_graphml

VERTEX_LOOPS = [
    "repeat(__.out()).times(1)",
    "repeat(__.out()).times(2)",
    "repeat(__.both()).emit().times(2)",
    'repeat(__.in()).until(__.has("age", P.gt(50)))',
    'emit(__.has("age", P.lt(20))).repeat(__.out()).times(2)',
    'repeat(__.out().has("age", P.gt(10))).times(2)',
    "times(2).repeat(__.in())",
]
VERTEX_STEPS = [
    'has("age", P.gt(30))',
    "dedup()",
    'out_e().values("weight")',
    'has("age", P.gt(30)).dedup()',
    'out_e().dedup().values("weight")',
    'in().has("age", P.lt(10))',
    "out_e().in_v().dedup()",
    'values("age")',
    "id()",
    'has("nobody")',
    'out().has("age", P.gt(70)).out()',
]
EDGE_LOOPS = ["repeat(__.in_v().out_e()).times(2)", 'repeat(__.out_v().in_e()).until(__.has("weight", P.gt(0.7)))']
EDGE_STEPS = ["in_v()", 'has("weight", P.gt(0.5))', "dedup()", 'in_v().dedup().values("age")', 'values("weight")']
VERTEX_STARTS = ["v()", "v().out()", 'v("3", "3", "8", "nobody")', 'v().has("age", P.lt(40))']
TERMINALS = ["next()", "limit(1).to_list()", "limit(10).to_list()", "range(3, 17).to_list()",
             "limit(6).path().to_list()"]


@pytest.fixture(scope="module")
def skewed(tmp_path_factory):
    # Sources skewed toward low ids, so that a pass merges many walkers on
    # a vertex and bulks grow as a pass goes on; weights in quarters, so
    # that many edges tie.
    rng = random.Random(1205)
    n = 300
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="age" for="node" attr.name="age" attr.type="long"/>',
             '<key id="w" for="edge" attr.name="weight" attr.type="double"/>', '<graph edgedefault="directed">']
    lines += [f'<node id="{i}"><data key="age">{rng.randrange(80)}</data></node>' for i in range(n)]
    lines += [f'<edge source="{int(n * rng.random() ** 3)}" target="{rng.randrange(n)}">'
              f'<data key="w">{rng.randrange(5) / 4}</data></edge>' for _ in range(3000)]
    lines.append("</graph></graphml>")
    path = tmp_path_factory.mktemp("skewed") / "skewed.graphml"
    path.write_text("\n".join(lines), encoding="utf-8")
    return kw.Graph.from_graphml(str(path))


def shapes():
    """Every vertex loop x the steps after it from v(), each with limit(10),
    a range and one of the other terminals in turn; then starts x loops x
    steps x terminals drawn, edge loops among them."""
    rows = []
    others = [t for t in TERMINALS if t not in ("limit(10).to_list()", "range(3, 17).to_list()")]
    for k, (loop, steps) in enumerate(product(VERTEX_LOOPS, VERTEX_STEPS)):
        for terminal in ("limit(10).to_list()", "range(3, 17).to_list()", others[k % len(others)]):
            rows.append(("v()", loop, steps, terminal))
    rng = random.Random(2105)
    for _ in range(50):
        if rng.random() < 0.25:
            rows.append(("e()", rng.choice(EDGE_LOOPS), rng.choice(EDGE_STEPS), rng.choice(TERMINALS)))
        else:
            rows.append((rng.choice(VERTEX_STARTS), rng.choice(VERTEX_LOOPS), rng.choice(VERTEX_STEPS),
                         rng.choice(TERMINALS)))
    return list(dict.fromkeys(rows))


def whole_loop(start, loop, steps, terminal):
    # A filter with a child is no step the loop looks through: the loop
    # runs whole, and the filter keeps every traverser with its bulk.
    return f"{start}.{loop}.filter(__.identity()).{steps}.{terminal}"


@pytest.mark.parametrize("start,loop,steps,terminal", shapes())
def test_steps_after_a_loop_answer_as_after_the_whole_loop(skewed, start, loop, steps, terminal):
    g = skewed
    want = answer(g.execute, "g." + whole_loop(start, loop, steps, terminal))
    if isinstance(want, tuple) and want[0] == "error" and any(bound in want[2] for bound in ("Resource limit", "too large to count")):
        pytest.skip("the whole loop runs away: a pulled one may stay inside the bound it passes")
    shape = f"{start}.{loop}.{steps}.{terminal}"
    assert answer(g.execute, "g." + shape) == want, shape
    assert_as_one_traverser_at_a_time(g, shape)


@pytest.fixture(scope="module")
def hubbed_file(tmp_path_factory):
    # The first vertex reaches 6,000 others; each vertex has 12 edges out.
    path = tmp_path_factory.mktemp("hubbed") / "hubbed.graphml"
    hubbed_graphml(path)
    return str(path)


@pytest.mark.parametrize("loop,steps", [
    ("repeat(__.out()).times(2)", 'has("age", P.gt(30)).dedup().limit(10).id().to_list()'),
    ("repeat(__.out()).times(2)", "dedup().next().id"),
    ("repeat(__.out()).times(2)", 'out_e().in_v().values("age").limit(1).to_list()'),
    ("repeat(__.out()).emit().times(2)", 'has("age", P.lt(40)).next().id'),
])
def test_a_loop_pays_for_what_the_steps_after_it_take(hubbed_file, loop, steps):
    """Under an operation budget that the whole loop passes by far, the loop
    that stops answers as the whole one does with no budget, in a unit and
    a dry run too."""
    g = kw.Graph.from_graphml(hubbed_file)
    g.set_limits(unlimited=True)
    want = g.execute(f"g.v().{loop}.filter(__.identity()).{steps}")
    g = kw.Graph.from_graphml(hubbed_file)
    g.set_limits(max_operations=200_000)
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute(f"g.v().{loop}.filter(__.identity()).count().next()")
    shape = f"g.v().{loop}.{steps}"
    assert g.execute(shape) == want
    assert g.execute(shape, atomic=True) == want
    assert g.dry_run(shape).result == want
