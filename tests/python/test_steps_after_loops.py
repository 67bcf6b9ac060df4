"""A repeat() with steps between it and the limit that takes its answers
(filters, moves, dedup(), values) stops once those steps make what the
limit takes: the answers are those of the whole loop, bulks and order
included, and a run pays for the walks its answers need."""

import random
from itertools import product

import pytest

import knotwarden as kw
from every_way import answer, assert_as_one_traverser_at_a_time, hubbed_graphml, write_graphml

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


@pytest.fixture(scope="module")
def two_hubs_file(tmp_path_factory):
    # Vertex 0 reaches 6,000 others once each (its walks never merge);
    # vertex 1 has 6,000 edges to 40 vertices (its walks merge at once);
    # the others have three edges out, some of them back to a hub, so that
    # later passes stand at a hub's list too. Weights in quarters, ages
    # 0-79 (79 fails the division in FAILING).
    rng = random.Random(1305)
    n = 7000
    edges = [(0, d) for d in range(2, 6002)] + [(1, 2 + rng.randrange(40)) for _ in range(6000)]
    edges += [(s, rng.choice([0, 1, rng.randrange(n)]) if rng.random() < 0.02 else rng.randrange(n))
              for s in range(2, n) for _ in range(3)]
    vertices = [(i, {"age": rng.randrange(80)}) for i in range(n)]
    path = tmp_path_factory.mktemp("two_hubs") / "two_hubs.graphml"
    write_graphml(path, vertices, [(None, s, d, {"weight": rng.randrange(5) / 4}) for s, d in edges],
                  vertex_keys={"age": "long"}, edge_keys={"weight": "double"})
    return str(path)


@pytest.fixture(scope="module")
def two_hubs(two_hubs_file):
    return kw.Graph.from_graphml(two_hubs_file)


FAILING = 'where(__.values("age").math("10 / (_ - 79)").is(P.gt(-100)))'
# Loop bodies: moves and filters the loop streams, a child traversal, a
# side effect and a test that fails on the vertices of one age (the loop
# then runs whole).
HUB_BODIES = ["__.out()", "__.both()", '__.out().has("age", P.gt(20))', "__.out_e().in_v()",
              "__.out().where(__.out())", '__.out().aggregate("x")', f"__.out().{FAILING}"]
# The tests around a loop: before its body and after it.
HUB_BOUNDS = [("", "times(1)"), ("", "times(2)"), ("", "emit().times(2)"), ("", 'until(__.has("age", P.gt(60)))'),
              ('emit(__.has("age", P.lt(20))).', "times(2)"), ("times(2).", "emit()")]
HUB_STARTS = ["v()", 'v("1")', 'v("1", "0", "1")', 'v().has("age", P.lt(40))', 'v("5").in()', "v().out()"]
# What takes the loop's answers, right after it or behind steps that take
# each traverser alone; `{}` stands for what comes before the consumer.
HUB_CONSUMERS = ["{}.next()", "{}.limit(1).count().next()", "{}.limit(5).to_list()", "{}.limit(60).to_list()",
                 "{}.range(4090, 4105).to_list()", "{}.range(10, 20).to_list()", '{}.has("age", P.gt(30)).limit(10).to_list()',
                 "{}.dedup().limit(10).to_list()", '{}.out_e().values("weight").limit(3).to_list()',
                 "{}.limit(6).path().to_list()"]


def hub_shapes(count, seed):
    """Starts x bodies x bounds x consumers drawn, each written as the
    stopping run and as its whole-batch form, the loop kept whole by a
    filter with a child after it."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        start, body, bound, consumer = (rng.choice(HUB_STARTS), rng.choice(HUB_BODIES), rng.choice(HUB_BOUNDS),
                                        rng.choice(HUB_CONSUMERS))
        loop = f"{start}.{bound[0]}repeat({body}).{bound[1]}"
        rows.append((consumer.format(loop), consumer.format(loop + ".filter(__.identity())")))
    # A child's first answers: coalesce(), where() and not() ask the loop
    # for one, or for what a limit after them takes.
    for _ in range(count // 4):
        body, bound = rng.choice(HUB_BODIES), rng.choice(HUB_BOUNDS[:4])
        inner = f"__.repeat({body}).{bound[1]}"
        for outer in ('v("1", "0", "4").coalesce({}, __.constant(-1)).limit(7).to_list()',
                      'v("0", "1", "6").where({}.has("age", P.gt(70))).id().to_list()',
                      'v("0", "1").not({}.has("age", 3)).id().to_list()'):
            rows.append((outer.format(inner), outer.format(inner + ".filter(__.identity())")))
    return list(dict.fromkeys(rows))


@pytest.mark.parametrize("shape,whole", hub_shapes(60, 3305))
def test_a_loop_that_stops_inside_a_hubs_list_answers_as_the_whole_loop(two_hubs, shape, whole):
    """A loop whose walkers reach a hub's long list (its head, the walkers
    after it, a later pass, a fed start) stops inside it once what takes
    its answers has them: the answers, their order and bulks, or the
    failure, are those of the whole loop, every way a script runs."""
    g = two_hubs
    want = answer(g.execute, "g." + whole)
    if isinstance(want, tuple) and want[0] == "error" and any(bound in want[2] for bound in ("Resource limit", "too large to count")):
        pytest.skip("the whole loop runs away: a pulled one may stay inside the bound it passes")
    assert cause(answer(g.execute, "g." + shape)) == cause(want), shape
    assert_as_one_traverser_at_a_time(g, shape, cause)


def cause(got):
    """An answer, or a failure by its cause (the script's text, which the
    whole-batch form changes, aside)."""
    return got[:2] + (got[2].partition("Caused by:")[2],) if isinstance(got, tuple) and got[0] == "error" else got


@pytest.mark.parametrize("body", ['__.out().property("seen", 1)', '__.out().side_effect(__.property("seen", 1))'])
@pytest.mark.parametrize("start", ["v()", 'v("1")'])
def test_a_loop_that_writes_runs_whole_before_its_first_answers(two_hubs_file, body, start):
    """A body that writes makes every write of the whole loop before the
    limit takes its first answers: the answers and the vertices written are
    those of the whole loop; a dry run answers alike and writes nothing."""
    def run(shape, way):
        g = kw.Graph.from_graphml(two_hubs_file)
        got = answer(lambda s: way(g, s), "g." + shape)
        return got, g.execute('g.v().has("seen").count().next()')
    loop = f"{start}.repeat({body}).times(1)"
    for consumer in ("{}.limit(5).id().to_list()", '{}.has("age", P.gt(30)).next().id', "{}.limit(1).count().next()"):
        want = run(consumer.format(loop + ".filter(__.identity())"), lambda g, s: g.execute(s))
        assert want[1] >= 40, want
        for way in (lambda g, s: g.execute(s), lambda g, s: g.execute(s, atomic=True)):
            assert run(consumer.format(loop), way) == want, consumer
        assert run(consumer.format(loop), lambda g, s: g.dry_run(s).result) == (want[0], 0), consumer


@pytest.mark.parametrize("loop", ["repeat(__.out()).times(1)", "repeat(__.both()).emit().times(1)",
                                  'repeat(__.out().has("age", P.gt(20))).times(2)', "repeat(__.out_e().in_v()).times(1)"])
@pytest.mark.parametrize("start", ["v()", 'v("1")', 'v("1", "0", "1")', 'v("4").in().in()'])
def test_answers_deep_in_a_hubs_list_are_those_of_the_whole_loop(two_hubs, start, loop):
    """Answers taken past the head a loop's merge decides from, up to and
    over the end of a hub's list, whose walks merge (vertex 1) or do not
    (vertex 0): the answers, their order and bulks are those of the whole
    loop, every way a script runs."""
    g = two_hubs
    for consumer in ("range(4090, 4110)", "range(5990, 6010)", "limit(400)", 'has("age", P.gt(30)).range(2000, 2010)',
                     "dedup().range(30, 45)"):
        shape = f"{start}.{loop}.{consumer}.id().to_list()"
        want = answer(g.execute, f"g.{start}.{loop}.filter(__.identity()).{consumer}.id().to_list()")
        if isinstance(want, tuple) and "Resource limit" in want[2]:
            continue  # the whole loop runs away: a pulled one may stay inside the bound it passes
        assert answer(g.execute, "g." + shape) == want, shape
        assert_as_one_traverser_at_a_time(g, shape)
