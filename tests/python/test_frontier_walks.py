"""Walks the frontier answers without a traverser per path, each shape
drawn from its dimensions and checked against the same script under a
sack, which runs one traverser at a time, through `execute`,
`atomic=True` and `dry_run`, on one thread and several:

- walks that keep the vertex they started at: `as("a")`, one to three
  moves with filters between them, `as("c")` and what reads the (a, c)
  pairs (a count of the distinct pairs or of the paths, the distinct pairs
  or the paths' pairs under a limit or a range, all distinct pairs);
- one to four moves into `order().by(...)` and a limit or range: the first
  records of the stable sort, ties in walk order;
- sums, means, minima and maxima of edge keys after a move or none, on a
  graph with enough edges for several threads: the one-thread answer, bit
  for bit, and after a move the answer of one traverser at a time, whose
  adds of floats of every size show the order the moves kept;
- one or two moves from most of the vertices, on that graph and on one of
  ten edges a vertex (walkers first at no far end, one or many), into ends
  that show the first-touch order: float sums and means, ids, bulks;
- sums, means, minima and maxima of the edges an edge step walks from the
  vertices such a move reached: a start (every vertex, a label, a property
  filter, the ends of a first move, whose walkers carry bulks), a move, an
  edge step on one list or on both, a filter on the edges or none (on the
  key read or another), the key (floats, integers, both) and the reducer,
  on a graph whose slots have holes and whose values were partly written
  after the load (the copies of each key along the lists keep up);
- those reductions again over keys of each kind a column holds (integers
  beyond 32 bits, small integers, floats, each missing on some edges),
  unfiltered, filtered on the key read or on another key;
- one move from every vertex (walkers a scan leaves, which an ordered move
  reads without a list of them) with a filter after it or none, into ends
  that show the first-touch order, on those slots with holes, and in a
  unit that drops vertices and adds one."""

import random

import pytest

import knotwarden as kw
from every_way import edges_per_thread, seeded_graphml, skewed_ends


@pytest.fixture(scope="module")
def skewed():
    """Skewed out-degrees, two vertex labels, parallel edges, self-loops, a
    removed vertex whose slot a later one takes."""
    rng = random.Random(105)
    g = kw.Graph()
    n = 240
    g.execute(
        'for i in 0..n { g.add_v(if i % 3 == 0 { "m" } else { "p" }).property(T.id, i.to_string())'
        '.property("n", i % 50).iterate(); }'
        # "w" on some vertices only, of mixed kinds: order() keeps its total
        # order and drops the vertices without it.
        'for i in 0..n { if i % 4 == 1 { g.v(i.to_string()).property("w", i % 6).iterate(); } '
        'if i % 8 == 2 { g.v(i.to_string()).property("w", (i % 5).to_string()).iterate(); } '
        'if i % 8 == 6 { g.v(i.to_string()).property("w", 2.5).iterate(); } }',
        {"n": n},
    )
    ends = [(str(int(n * rng.random() ** 3)), str(rng.randrange(n)), rng.choice(["a", "b"])) for _ in range(1100)]
    ends += [("5", "5", "a"), ("5", "5", "a"), ("7", "8", "b"), ("7", "8", "b")]
    for k, (s, d, label) in enumerate(ends):
        g.execute("g.add_e(l).from(__.v(s)).to(__.v(d)).property(\"k\", k).iterate()",
                  {"s": s, "d": d, "l": label, "k": k % 5})
    g.execute('g.v("12").drop().iterate(); g.add_v("p").property(T.id, "reborn").property("n", 7).iterate()')
    g.execute('g.add_e("a").from(__.v("reborn")).to(__.v("0")).iterate()')
    # The one-at-a-time runs make every path.
    g.set_limits(unlimited=True)
    return g


STARTS = ['v()', 'v().has_label("m")', 'v().has("n", P.lt(20))', 'v("3", "0", "77", "reborn")']
MOVES = ['out()', 'in()', 'both()', 'out("a")', 'in("b")', 'both("a")']
# Moves over their edges, some with filters on the edges between.
EDGE_MOVES = ['out_e().in_v()', 'in_e("a").out_v()', 'out_e().has("k", P.lt(2)).in_v()',
              'in_e().has("k", P.gt(0)).out_v()', 'out_e("b").has("k", 3).in_v()']
FILTERS = ['has_label("p")', 'has("n", P.gt(10))', 'has_not("missing")']
ENDS = [
    'as("c").select("a", "c").dedup().count()',
    'as("c").select("c", "a").dedup().count()',
    'as("c").select(Pop.all, "a", "c").dedup().count()',
    'as("c").select("a", "c").count()',
    'as("c").count()',
    'as("c").select("a", "c").dedup().limit({k})',
    'as("c").select("c", "a").dedup().range(2, {k} + 2)',
    'as("c").select("a", "c").limit({k})',
    'as("c").select("a", "c").range(3, {k} + 3)',
    'as("c").select("a", "c").dedup()',
]


def _shapes(count=60):
    rng = random.Random(47)
    shapes = []
    for i in range(count):
        hops = [rng.choice(MOVES) for _ in range(rng.randint(1, 3))]
        body = rng.choice(STARTS) + '.as("a")'
        for k, move in enumerate(hops):
            body += "." + move
            if rng.random() < 0.3:
                body += "." + rng.choice(FILTERS)
        end = ENDS[i % len(ENDS)].format(k=rng.choice([1, 5, 40]))
        shapes.append(body + "." + end + ".to_list()")
    return shapes


def _render(value):
    """Vertices by id, maps by their keys, lists as they stand."""
    if isinstance(value, dict) and "id" in value:
        return value["id"]
    if isinstance(value, dict):
        return {k: _render(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_render(v) for v in value]
    return value


def test_pairs_keep_their_answers_across_writes(skewed):
    """Within one script the walk sees the edges added before it."""
    shape = 'v().as("a").out("z").out().as("c").select("a", "c").dedup().count().next()'
    script = (
        'g.add_e("z").from(__.v("1")).to(__.v("2")).iterate(); '
        'g.add_e("z").from(__.v("4")).to(__.v("2")).iterate(); '
        f"let x = g.{shape}; let y = g.with_sack(0).{shape}; [x, y]"
    )
    x, y = skewed.dry_run(script).result
    assert x == y and x > 0


ORDERS = ['by("n")', 'by("n", Order.desc)', 'by(T.id)', 'by("n").by(T.id, Order.desc)', 'by(T.label).by("n")',
          'by("w", Order.desc)', 'by("missing")', '']
TAKEN = ['limit({k})', 'range(2, {k} + 2)', 'limit(0)']
READS = ['id().to_list()', 'values("n").to_list()', 'count().next()']


def _top_shapes(count=60):
    rng = random.Random(11)
    shapes = []
    for i in range(count):
        body = rng.choice(STARTS)
        for _ in range(rng.randint(1, 4)):
            body += "." + rng.choice(MOVES if rng.random() < 0.7 else EDGE_MOVES)
            if rng.random() < 0.3:
                body += "." + rng.choice(FILTERS)
        order = ORDERS[i % len(ORDERS)]
        taken = rng.choice(TAKEN).format(k=rng.choice([1, 3, 10, 50]))
        shapes.append(f"{body}.order(){'.' + order if order else ''}.{taken}.{rng.choice(READS)}")
    return shapes


def _answers_as_one_traverser(g, shape, render):
    """The shape on one thread and four, plain, in a unit and dry, answers
    as the same shape under a sack (one traverser at a time)."""
    expected = render(g.execute("g.with_sack(0)." + shape))
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert render(g.execute(script)) == expected, script
        assert render(g.execute(script, atomic=True)) == expected, script
        assert render(g.dry_run(script).result) == expected, script


@pytest.mark.parametrize("shape", _shapes() + _top_shapes())
def test_walks_answer_as_one_traverser_at_a_time(skewed, shape):
    _answers_as_one_traverser(skewed, shape, _render)


@pytest.fixture(scope="module")
def wide():
    """3,000 vertices of ten out-edges each, keys nearly unique by id."""
    g = kw.Graph()
    g.execute('for i in 0..3000 { g.add_v("p").property(T.id, i.to_string()).property("n", i % 97).iterate(); }')
    g.execute('for i in 0..3000 { for j in 0..10 { '
              'g.add_e("a").from(__.v(i.to_string())).to(__.v(((i * 7 + j * 13) % 3000).to_string())).iterate(); } }')
    return g


@pytest.mark.parametrize("shape", [
    'v().out().order().by(T.id).limit(20000).id().to_list()',
    'v().out().order().by(T.id, Order.desc).range(100, 15100).values("n").to_list()',
    'v().out().out().order().by("n").by(T.id).limit(5000).id().to_list()',
])
def test_a_sort_that_takes_many_groups_answers_as_one_traverser_at_a_time(wide, shape):
    # A key nearly unique and a large limit want thousands of groups of
    # equal keys, more than walking every path once costs: one walk in
    # walk order takes each group's paths.
    expected = wide.execute("g.with_sack(0)." + shape)
    assert len(expected) >= 5000
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert wide.execute(script) == expected, script
        assert wide.dry_run(script).result == expected, script


def _edge_keys(b_every, f_every, w_every, k_every):
    """The keys of the graphs of many edges: the label "b" on every
    `b_every`-th edge, "a" on the others; and each key missing on every
    n-th edge (none with n 0, all with n 1): floats of every size under
    "f", floats under "w", integers under "k"."""
    def every(n, value):
        return None if n == 1 else lambda rng, k: value(rng) if n == 0 or k % n else None
    return {"labelE": ("string", lambda rng, k: "a" if k % b_every else "b"),
            "f": ("double", every(f_every, lambda rng: rng.random() * 2.0 ** rng.randint(-30, 30))),
            "w": ("double", every(w_every, lambda rng: rng.random())),
            "k": ("long", every(k_every, lambda rng: rng.randint(-300, 700)))}


def _write_edge_keys_graph(path, n, edges, rng, b_every, f_every, w_every):
    """A graph of those keys: labels "m" and "p" and an age on the vertices;
    skewed sources in no order and uniform targets; "k" missing on every
    seventh edge."""
    seeded_graphml(path, rng, n, edges, ends=skewed_ends(3), edge_id=lambda k, copy: f"e{k}",
                   vertex_keys={"labelV": ("string", lambda rng, i: "m" if i % 3 == 0 else "p"),
                                "age": ("int", lambda rng, i: i % 90)},
                   edge_keys=_edge_keys(b_every, f_every, w_every, 7))


@pytest.fixture(scope="module")
def many_edges(tmp_path_factory):
    """Enough edges for a reduction over them to take several threads:
    skewed out-degrees, floats of every size under "f", integers under "k",
    and "w" of both kinds."""
    path = tmp_path_factory.mktemp("many-edges") / "graph.graphml"
    _write_edge_keys_graph(path, 12_000, 560_000, random.Random(88), b_every=2, f_every=83, w_every=89)
    g = kw.Graph.from_graphml(str(path))
    g.execute('for i in 0..60 { g.e("e" + (i * 9001).to_string()).property("w", i % 4).iterate(); }')
    g.set_limits(unlimited=True)
    return g


def _edge_reductions(count=18):
    rng = random.Random(105)
    shapes = []
    for _ in range(count):
        body = rng.choice(['v()', 'v().has_label("m")', 'v().has("age", P.lt(30))'])
        moved = rng.random() < 0.5
        if moved:
            body += "." + rng.choice(['out()', 'in()', 'both()'])
        body += "." + rng.choice(['out_e()', 'in_e("a")', 'both_e()'])
        if rng.random() < 0.4:
            body += "." + rng.choice(['has("f", P.gt(0.001))', 'has("k", P.lt(100))'])
        key = rng.choice(["f", "k", "w"])
        shapes.append((f'{body}.values("{key}").{rng.choice(["sum", "mean", "min", "max"])}().to_list()', moved))
    return shapes


@pytest.mark.parametrize("shape,moved", _edge_reductions())
def test_reductions_over_many_edges_answer_as_one_thread_does(many_edges, shape, moved):
    # Bit for bit: floats are added in walk order whichever thread read
    # them. Without a move before the edges, one traverser at a time with
    # the optimizer off gives the same.
    expected = many_edges.execute('g.with("traversal.threads", 1).' + shape)
    if not moved:
        assert many_edges.execute('g.with("optimizer.disabled", ["all"]).' + shape) == expected
    for threads in (2, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert many_edges.execute(script) == expected, script
        assert many_edges.execute(script, atomic=True) == expected, script
        assert many_edges.dry_run(script).result == expected, script


def _reductions_after_moves(count=14):
    rng = random.Random(921)
    shapes = []
    for _ in range(count):
        body = rng.choice(['v()', 'v().has_label("m")', 'v().has_label("p")'])
        body += "." + rng.choice(['out()', 'in()', 'both()'])
        body += "." + rng.choice(['out_e()', 'in_e()', 'in_e("a")', 'both_e()'])
        if rng.random() < 0.4:
            body += '.has("f", P.gt(0.001))'
        key = rng.choice(["f", "f", "k", "w"])
        shapes.append(f'{body}.values("{key}").{rng.choice(["sum", "mean", "min", "max"])}().to_list()')
    return shapes


@pytest.mark.parametrize("shape", _reductions_after_moves())
def test_reductions_after_a_move_add_as_one_traverser_at_a_time(many_edges, shape):
    # The walkers a move leaves stand in the order it first reaches them,
    # and a reducer of floats adds their edges' values in that order; one
    # of integers alone may take them in any order.
    expected = many_edges.execute("g.with_sack(0)." + shape)
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert many_edges.execute(script) == expected, script
        assert many_edges.execute(script, atomic=True) == expected, script
        assert many_edges.dry_run(script).result == expected, script


@pytest.fixture(scope="module")
def sparse(tmp_path_factory):
    """Ten edges a vertex from skewed sources, as in the benchmark's graphs:
    many walkers first at no far end or at exactly one, a few at many; the
    work a thread takes lowered so that its moves reach four threads."""
    path = tmp_path_factory.mktemp("sparse") / "graph.graphml"
    seeded_graphml(path, 105, 30_000, 300_000, ends=skewed_ends(3), edge_id=lambda k, copy: f"e{k}",
                   vertex_keys={"labelV": ("string", None), "age": ("int", lambda rng, i: i % 90)},
                   edge_keys=_edge_keys(2, 0, 0, 1))
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    with edges_per_thread(4096):
        yield g


def _entries(value):
    """A map as its entries in order, so that the order of its keys counts."""
    if isinstance(value, dict):
        return [(k, _entries(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [_entries(v) for v in value]
    return value


def _ordered_moves_from_most_vertices():
    # The skewed sources make walkers that are the first to reach many far
    # ends, one, or none; a second move starts from walkers in first-touch
    # order. Each start and move meets two of the ends.
    starts = ['v()', 'v().has("age", P.lt(70))', 'v().out()']
    moves = ['out()', 'in()', 'both()', 'out("a")']
    ends = ['in_e().has("w", P.lt(0.5)).values("w").mean()', 'out_e().values("f").sum()',
            'both_e().values("f").mean()', 'in_e("a").values("f").sum()', 'dedup().id().to_list()',
            'group_count().by(T.id)', 'id().limit(500).to_list()']
    shapes = []
    for i, (start, move) in enumerate((s, m) for s in starts for m in moves):
        for end in (ends[i % len(ends)], ends[(i + 3) % len(ends)]):
            # Unmerged, two moves make more paths than the traverser limit.
            shapes.append((f"{start}.{move}.{end}", "limit" not in end and "out()" not in start))
    return shapes


@pytest.mark.parametrize("shape,unmerged", _ordered_moves_from_most_vertices())
@pytest.mark.parametrize("graph", ["many_edges", "sparse"])
def test_ordered_moves_from_most_vertices_answer_as_one_traverser_at_a_time(request, graph, shape, unmerged):
    g = request.getfixturevalue(graph)
    # Floats added in the order the move first reaches the vertices, bit
    # for bit; the ids in that order, each vertex's bulk in its count.
    expected = _entries(g.execute("g.with_sack(0)." + shape))
    # With the optimizer off nothing merges: each path is a traverser of
    # its own, in path order, so only what neither shows can agree (floats
    # then round at other adds).
    if unmerged:
        value = g.execute('g.with("optimizer.disabled", ["all"]).' + shape)
        plain = g.execute("g.with_sack(0)." + shape)
        if isinstance(plain, dict):
            assert value == plain, shape
        elif "id()" in shape:
            assert sorted(value) == sorted(plain), shape
        else:
            assert value == pytest.approx(plain, rel=1e-9), shape
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert _entries(g.execute(script)) == expected, script
        assert _entries(g.execute(script, atomic=True)) == expected, script
        assert _entries(g.dry_run(script).result) == expected, script


REDUCED_STARTS = ['v()', 'v().has_label("m")', 'v().has("age", P.lt(60))', 'v().out()', 'v().in("a")']
REDUCED_MOVES = ['out()', 'in()', 'both()', 'out("a")']
EDGES = ['in_e()', 'out_e()', 'both_e()']
EDGE_FILTERS = ['', '.has("f", P.gt(0.25))', '.has("k", P.lt(100))', '.has("w", P.lt(0.5))']
KEYS = ['f', 'k', 'w']
REDUCERS = ['sum', 'mean', 'min', 'max']


def _edge_reductions_after_pulls():
    # Every edge step meets every filter and key; the rest is drawn.
    rng = random.Random(1105)
    shapes = []
    for i, (edges, edge_filter, key) in enumerate(
            (e, f, k) for e in EDGES for f in EDGE_FILTERS for k in KEYS):
        start, move = REDUCED_STARTS[i % len(REDUCED_STARTS)], rng.choice(REDUCED_MOVES)
        reducer = REDUCERS[(i + i // len(REDUCERS)) % len(REDUCERS)]
        shapes.append(f'{start}.{move}.{edges}{edge_filter}.values("{key}").{reducer}().to_list()')
    return shapes


@pytest.fixture(scope="module")
def holed(tmp_path_factory):
    path = tmp_path_factory.mktemp("holed") / "graph.graphml"
    _write_edge_keys_graph(path, 3_000, 40_000, random.Random(31), b_every=3, f_every=41, w_every=37)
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
    with edges_per_thread(2048):
        yield g


@pytest.mark.parametrize("shape", _edge_reductions_after_pulls())
def test_edge_reductions_after_a_move_add_as_one_traverser_at_a_time(holed, shape):
    expected = holed.execute("g.with_sack(0)." + shape)
    # With the optimizer off nothing merges and the floats round at other
    # adds: only extremes and sums of integers can agree.
    if "min()" in shape or "max()" in shape or ('values("k").sum()' in shape):
        assert holed.execute('g.with("optimizer.disabled", ["all"]).' + shape) == expected, shape
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        assert holed.execute(script) == expected, script
        assert holed.execute(script, atomic=True) == expected, script
        assert holed.dry_run(script).result == expected, script


def test_edge_reductions_after_a_move_follow_writes(holed):
    # The values each list holds along it change with the writes of a unit:
    # the same run sees them in the unit and after it.
    shape = 'v().out().in_e().has("f", P.lt(0.5)).values("f").mean().to_list()'
    before = holed.execute("g." + shape)
    script = ('g.e("e3", "e4", "e5").property("f", 0.0625).iterate(); '
              f'[g.{shape}, g.with_sack(0).{shape}]')
    in_unit = holed.dry_run(script).result
    assert in_unit[0] == in_unit[1]
    assert in_unit[0] != before
    assert holed.execute("g." + shape) == before


FIRST_MOVES = ['out()', 'in()', 'both()', 'out("a")', 'out_e().in_v()', 'in_e().has("f", P.gt(0.25)).out_v()']
AFTER_FIRST = ['', '.has("age", P.gt(20))', '.has_label("m")']
ORDERED_ENDS = ['in_e().has("w", P.lt(0.5)).values("w").mean()', 'out_e().values("f").sum()',
                'both_e().values("f").mean()', 'values("age").mean()', 'id().limit(200).to_list()',
                'dedup().id().to_list()', 'group_count().by(T.id)', 'out().id().limit(100).to_list()']


def _moves_from_every_vertex():
    # A scan's walkers stand at every live vertex, which an ordered move
    # pulls without a list of them; the neighbours that cannot (an edge
    # filter on the move, one thread) list them. Every first move meets
    # every filter after it, and each pair two of the ends.
    shapes = []
    for i, (move, after) in enumerate((m, a) for m in FIRST_MOVES for a in AFTER_FIRST):
        for end in (ORDERED_ENDS[i % len(ORDERED_ENDS)], ORDERED_ENDS[(i + 3) % len(ORDERED_ENDS)]):
            shapes.append(f"v().{move}{after}.{end}")
    return shapes


@pytest.mark.parametrize("shape", _moves_from_every_vertex())
def test_moves_from_every_vertex_answer_as_one_traverser_at_a_time(holed, shape):
    # On slots with holes: a dead slot walks nothing and is first of nothing.
    _answers_as_one_traverser(holed, shape, _entries)


def test_moves_from_every_vertex_see_the_vertices_of_their_unit(holed):
    # A vertex dropped in the unit leaves a hole the walk skips, and one
    # added there walks and is reached.
    shapes = ['v().out().in_e().values("f").sum()', 'v().both().id().limit(300).to_list()',
              'v().in().out_e().has("w", P.lt(0.5)).values("w").mean()']
    writes = ('g.v("7", "1500").drop().iterate(); g.add_v("p").property(T.id, "fresh").property("age", 40).iterate(); '
              'g.add_e("a").from(__.v("fresh")).to(__.v("1")).property("f", 0.5).property("w", 0.25).iterate(); '
              'g.add_e("b").from(__.v("2")).to(__.v("fresh")).property("f", 1.5).property("w", 0.125).iterate(); ')
    before = [holed.execute("g." + s) for s in shapes]
    for shape, was in zip(shapes, before):
        for threads in (1, 4):
            script = writes + f'[g.with("traversal.threads", {threads}).{shape}, g.with_sack(0).{shape}]'
            in_unit = holed.dry_run(script).result
            assert in_unit[0] == in_unit[1], script
            assert in_unit[0] != was, script
    assert [holed.execute("g." + s) for s in shapes] == before


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    """Edge keys of each kind a column holds, each missing on some edges:
    integers beyond 32 bits under "big", small ones under "small", floats
    under "f"; skewed sources, so that a pull reaches most vertices."""
    path = tmp_path_factory.mktemp("kinds") / "graph.graphml"
    sign = lambda rng: 1 if rng.random() < 0.5 else -1  # noqa: E731
    seeded_graphml(path, 1313, 3_000, 40_000, ends=skewed_ends(3), edge_id=lambda k, copy: f"e{k}",
                   vertex_keys={"labelV": ("string", None), "age": ("int", lambda rng, i: i % 90)},
                   edge_keys={"labelE": ("string", lambda rng, k: "a" if k % 3 else "b"),
                              "big": ("long", lambda rng, k: None if k % 11 == 0
                                      else sign(rng) * (2 ** 33 + rng.randrange(2 ** 20))),
                              "small": ("long", lambda rng, k: None if k % 17 == 0 else rng.randint(-50, 90)),
                              "f": ("double", lambda rng, k: None if k % 13 == 0 else rng.random())})
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    with edges_per_thread(2048):
        yield g


KIND_TESTS = {"big": 'has("big", P.gt(0))', "small": 'has("small", P.lt(40))', "f": 'has("f", P.lt(0.5))'}


def _reductions_of_each_kind():
    # Every edge step meets every key read under no filter, a filter on the
    # key itself (whose passing cells hold numbers) and one on another key
    # (whose passing cells may hold none of the key read), and each key and
    # filter both reducers (a mean also counts what it took); the start
    # (bulk 1 or more at the move's ends) and the move are drawn.
    rng = random.Random(1313)
    shapes = []
    keys = list(KIND_TESTS)
    for e, edges in enumerate(['in_e()', 'out_e()', 'both_e()']):
        for i, key in enumerate(keys):
            for t, tested in enumerate(['', key, keys[(i + 1) % len(keys)]]):
                start = rng.choice(['v()', 'v().out()', 'v().has("age", P.lt(60))'])
                move = rng.choice(['out()', 'in()', 'both()'])
                edge_filter = "." + KIND_TESTS[tested] if tested else ""
                reducer = ["sum", "mean"][(e + t) % 2]
                shapes.append((f'{start}.{move}.{edges}{edge_filter}.values("{key}").{reducer}().to_list()',
                               f'v().{edges}.values("{tested or key}").sum().to_list()'))
    return shapes


@pytest.mark.parametrize("shape,reads", _reductions_of_each_kind())
def test_edge_reductions_of_each_kind_add_as_one_traverser_at_a_time(kinds, shape, reads):
    # A read of the filter's key over the same lists first, so that its
    # values stand along them too, as the key read's do.
    kinds.execute("g." + reads)
    _answers_as_one_traverser(kinds, shape, _entries)
