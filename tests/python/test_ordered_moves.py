"""Moves whose walkers keep the order they are first reached in, on a graph
whose moves share their work among threads (the work a thread takes
lowered, so that a small graph reaches two to eight threads in its moves
and in the walkers they leave): what each shape gives with one thread, it
gives with two to eight, through
`execute`, `atomic=True` and `dry_run` -- the values, the order of a
list and of a map's keys, the counts a group holds (each vertex's bulk),
and float sums added in the same order bit for bit.

The graph has hubs (many edges into three vertices), self-loops, parallel
edges, vertices with no edge at all and a removed vertex whose slot a
later one takes, and enough vertices for the filters after a move to be
tested on threads. The shapes come from their dimensions: a start (every
vertex, most of them, a third of them, the ends of every edge), one to
three moves with filters on the vertices between them, and an end that
shows the order and the bulks; and a batch that holds some vertices
twice."""

import random
import re

import pytest

import knotwarden as kw
from every_way import edges_per_thread, write_graphml


@pytest.fixture(scope="module")
def hubbed(tmp_path_factory):
    rng = random.Random(2027)
    # More vertex slots than eight threads take in blocks of 512.
    n, edges = 4_500, 12_000
    hubs = [rng.randrange(n) for _ in range(3)]
    # Every tenth vertex has no edge.
    linked = [i for i in range(n) if i % 10 != 7]
    drawn = []
    while len(drawn) < edges:
        r = rng.random()
        if r < 0.05:
            s = d = rng.choice(linked)
        elif r < 0.15:
            s, d = rng.choice(linked), rng.choice(hubs)
        else:
            s, d = linked[int(len(linked) * rng.random() ** 3)], rng.choice(linked)
        for _ in range(2 if rng.random() < 0.05 else 1):
            # Floats of every size: their sums round at each add.
            f = rng.random() * 2.0 ** rng.randint(-30, 30)
            k = len(drawn)
            drawn.append((f"e{k}", s, d, {"labelE": "a" if k % 2 else "b", "f": f, "w": rng.randrange(100)}))
    path = tmp_path_factory.mktemp("hubbed") / "graph.graphml"
    write_graphml(path, [(i, {"labelV": "m" if i % 3 == 0 else "p", "age": i % 90}) for i in range(n)], drawn,
                  {"labelV": "string", "age": "int"}, {"labelE": "string", "f": "double", "w": "int"})
    g = kw.Graph.from_graphml(str(path))
    g.execute('g.v("12").drop().iterate(); g.add_v("p").property(T.id, "reborn").property("age", 3).iterate();'
              'g.add_e("a").from(__.v("reborn")).to(__.v("0")).iterate();'
              'g.add_e("b").from(__.v(h)).to(__.v("reborn")).iterate()', {"h": str(hubs[0])})
    # A key of integers, floats equal to some of them, a NaN, both zeros
    # and elements without it, on vertices and on edges.
    for table, step in (("v", 'has("age", P.between({}, {}))'), ("e", 'has("w", P.between({}, {}))')):
        for (low, high), value in (((0, 15), 3), ((15, 30), 3.0), ((30, 40), float("nan")), ((40, 50), -0.0),
                                   ((50, 60), 0), ((60, 75), 7.25)):
            g.execute(f'g.{table}().{step.format(low, high)}.property("q", x).iterate()', {"x": value})
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


STARTS = ['v()', 'v().has_label("p")', 'v().has_label("m")', 'v().has("age", P.gt(5))',
          'e().in_v()', 'e().out_v()', 'e().both_v()']
MOVES = ['out()', 'in()', 'both()', 'out("a")', 'in("b")']
# Filters on the vertices a move reaches, which cannot fail.
FILTERS = ['has("age", P.gt(20))', 'has_label("p")', 'has("age", P.lt(70)).has_label("m", "p")']
ENDS = [
    'group_count().by(T.id)',
    'dedup().id().to_list()',
    'id().dedup().limit(400).to_list()',
    'in_e().values("f").sum()',
    'out_e("a").values("f").mean()',
    'both_e().values("f").sum()',
    'in_e().has("f", P.lt(1.0)).values("f").sum()',
    'both_e().has("f", P.gt(0.5)).values("f").mean()',
    # A filter on another key than the one summed, with the copies of its
    # key along the lists left standing by the run before.
    'in_e().has("w", P.lt(40)).values("f").sum()',
    'out_e().has("w", P.gt(30)).values("f").mean()',
    'values("age").sum()',
    'order().by("age").limit(40).id().to_list()',
    'id().limit(300).to_list()',
]


# Group counts of a key over the walkers a move leaves and over the edges
# of an open move, with few keys (ages, integers 0-99), a key per edge
# (floats), and integers, equal floats, a NaN and both zeros (q).
GROUP_ENDS = [
    'group_count().by("age")',
    'values("q").group_count()',
    'group_count().by("q")',
    'out_e().group_count().by("w")',
    'in_e().group_count().by("f")',
    'both_e().values("q").group_count()',
    'out_e("a").group_count().by("q")',
    'in_e().values("w").group_count()',
]


# Ends whose answer does not show the order of the walkers: the moves
# before them sum bulks on a table the threads share (pulled where the
# walkers stand at most vertices), from every start, the ends of every
# edge among them.
UNORDERED_ENDS = [
    'count()',
    'values("age").min()',
    'values("age").max()',
    'dedup().count()',
    'has("age", P.gt(40)).count()',
    'has_label("m").values("age").max()',
]


def _shapes(count=44, ends=ENDS, seed=105):
    rng = random.Random(seed)
    shapes = []
    for i in range(count):
        body = STARTS[i % len(STARTS)]
        for _ in range(rng.randint(1, 3) if i % 3 else 1):
            body += "." + rng.choice(MOVES)
            if rng.random() < 0.35:
                body += "." + rng.choice(FILTERS)
        shapes.append(body + "." + ends[(i + i // len(STARTS)) % len(ends)])
    return shapes


def _ordered(value):
    """A map as its entries in order, so that the order of its keys counts;
    a float as its text, so that a NaN equals a NaN and -0.0 differs from
    0.0."""
    if isinstance(value, dict):
        return [(_ordered(k), _ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [_ordered(v) for v in value]
    if isinstance(value, float):
        return repr(value)
    return value


def _script(threads, shape):
    """The shape at `threads`; where its edge filter tests another key than
    the one it reads, after the same walk reading the filter's key."""
    head = f'g.with("traversal.threads", {threads}).'
    before = re.sub(r'\.has\("w", P\.\w+\(\d+\)\)\.values\("f"\)', '.values("w")', shape)
    return head + shape if before == shape else f'{head}{before}.iterate(); {head}{shape}'


def _run(graph, script, way):
    if way == "dry_run":
        return _ordered(graph.dry_run(script).result)
    return _ordered(graph.execute(script, atomic=way == "atomic"))


@pytest.mark.parametrize("shape", _shapes() + _shapes(28, GROUP_ENDS, 1050) + _shapes(21, UNORDERED_ENDS, 2105))
def test_moves_keep_their_order_and_bulks_on_every_thread_count(hubbed, shape):
    expected = _run(hubbed, _script(1, shape), "execute")
    for threads in range(2, 9):
        script = _script(threads, shape)
        assert _run(hubbed, script, "execute") == expected, script
    for threads, way in ((2, "atomic"), (8, "dry_run")):
        script = _script(threads, shape)
        assert _run(hubbed, script, way) == expected, (script, way)


def test_a_batch_that_holds_a_vertex_twice_keeps_the_one_thread_answer(hubbed):
    # Walkers that share a vertex leave the pulled move to the walk; the
    # answer is the same.
    for end in ('out().group_count().by(T.id)', 'out().in_e().values("f").sum()', 'both().dedup().id().to_list()'):
        shape = 'v().union(__.identity(), __.has_label("m")).' + end
        expected = _ordered(hubbed.execute('g.with("traversal.threads", 1).' + shape))
        for threads in (2, 5, 8):
            script = f'g.with("traversal.threads", {threads}).' + shape
            assert _ordered(hubbed.execute(script)) == expected, script


# Batches the run hands to a move: the ends of the edges (merged as they
# are made, so a vertex apiece, with bulks), of some edges, a sorted or a
# deduplicated list of vertices, and lists that hold a vertex twice. Walkers
# that stand apart may be pulled; the others are walked.
BATCH_STARTS = ['e().in_v()', 'e().both_v()', 'e("a").out_v()', 'e().has("w", P.lt(50)).in_v()',
                'v().order().by("age", Order.desc)', 'v().has_label("p").out().dedup()',
                'v().union(__.has_label("m"), __.has_label("p"))', 'v().union(__.identity(), __.has_label("m"))']
# Ends whose answer a run without merges gives too (no order, no float).
PLAIN_ENDS = ['count()', 'values("age").min()', 'dedup().count()', 'has("age", P.gt(40)).values("age").sum()',
              'values("age").max()']
BATCH_ENDS = PLAIN_ENDS + ['values("q").max()', 'values("q").min()', 'group_count().by(T.id)',
                           'in_e().values("f").sum()', 'id().limit(300).to_list()', 'out_e().values("f").mean()']


def _batch_shapes(count=48, seed=7105):
    """(shape, moves after the start)."""
    rng = random.Random(seed)
    shapes = []
    for i in range(count):
        body = BATCH_STARTS[i % len(BATCH_STARTS)]
        hops = rng.randint(1, 2)
        for _ in range(hops):
            body += "." + rng.choice(MOVES)
            if rng.random() < 0.25:
                body += "." + rng.choice(FILTERS)
        shapes.append((body + "." + BATCH_ENDS[(i + i // len(BATCH_STARTS)) % len(BATCH_ENDS)], hops))
    return shapes


# Every end that shows the bulks after the batches that hold a vertex twice.
TWICE_SHAPES = [(f'{start}.{moves}.{end}', moves.count(".") + 1)
                for start in BATCH_STARTS[-1:] + ['e().in_v().union(__.identity(), __.out())']
                for moves in ('out()', 'both().in()') for end in PLAIN_ENDS + ['group_count().by(T.id)']]


@pytest.mark.parametrize("shape,hops", _batch_shapes() + TWICE_SHAPES)
def test_moves_of_a_handed_batch_answer_as_one_traverser_at_a_time(hubbed, shape, hops):
    expected = _run(hubbed, "g.with_sack(0)." + shape, "execute")
    for threads in (1, 4):
        for way in ("execute", "atomic", "dry_run"):
            script = _script(threads, shape)
            assert _run(hubbed, script, way) == expected, (script, way)
    # Unmerged, the paths of two moves from the hubs pass the traverser
    # limit.
    if hops == 1 and any(shape.endswith(end) for end in PLAIN_ENDS):
        script = 'g.with("optimizer.disabled", ["all"]).with("traversal.threads", 4).' + shape
        assert _run(hubbed, script, "execute") == expected, script


def _outcome(graph, script, way):
    try:
        return ("answer", _run(graph, script, way))
    except kw.KnotwardenError as e:
        return ("refused", str(e))


# Group counts on the threads, over the walkers a move leaves and over the
# edges of an open move: few keys, a key per edge, and integers mixed with
# equal floats and a NaN.
LIMITED_GROUPS = [
    'v().out_e().group_count().by("f")',
    'v().has_label("p").both_e().group_count().by("w")',
    'e().in_v().out_e().values("q").group_count()',
    'v().out().group_count().by("q")',
]


# Reductions of an open move's edges after an ordered pull, which the
# pull's listing folds as it goes where the room is there for what every
# walker lists, else by windows, else walker after walker.
LIMITED_REDUCTIONS = [
    'v().out().in_e().values("f").mean()',
    'v().has("age", P.gt(5)).in().out_e().has("f", P.lt(1.0)).values("f").sum()',
    'v().out().out().in_e().values("f").sum()',
    'v().in().both_e().values("f").max()',
]


@pytest.mark.parametrize("shape", LIMITED_GROUPS + LIMITED_REDUCTIONS)
def test_a_memory_limit_answers_as_on_one_thread(hubbed, shape):
    # The limits around what one thread needs: below it the run is refused
    # at the step one thread names, with its text; from it on, answered.
    # What a first run makes once (the columns it reads, what a thread
    # makes on its first task) is made before.
    head = 'g.with("memory.limit", {}).with("traversal.threads", {}).'
    for way in ("execute", "atomic", "dry_run"):
        for threads in list(range(1, 9)) * 3:
            _run(hubbed, f'g.with("traversal.threads", {threads}).' + shape, way)
        low, high = 1, 1 << 30
        while low < high:
            mid = (low + high) // 2
            if _outcome(hubbed, head.format(mid, 1) + shape, way)[0] == "answer":
                high = mid
            else:
                low = mid + 1
        need = low
        limits = sorted({need - 1, need, need + 1, need - 4096, need * 15 // 16, need * 3 // 4, need // 2})
        for limit in limits:
            expected = _outcome(hubbed, head.format(limit, 1) + shape, way)
            for threads in range(2, 9) if way == "execute" else (2, 8):
                script = head.format(limit, threads) + shape
                assert _outcome(hubbed, script, way) == expected, (script, way)


@pytest.fixture(scope="module")
def zeros(tmp_path_factory):
    """Edge keys of one kind each: floats whose extremes are a zero of
    either sign with a NaN among them, all NaN, a float per edge, and
    integers beyond 32 bits all above zero or all below it, integers whose
    sums leave 64 bits in some orders; some edges without them; "w",
    small integers, on every edge."""
    rng = random.Random(2105)
    n, edges = 3_000, 9_000
    drawn = []
    for k in range(edges):
        s, d = int(n * rng.random() ** 2), rng.randrange(n)
        drawn.append((f"e{k}", s, d, {"labelE": "a" if k % 3 else "b", "w": rng.randrange(100),
                                      "f": rng.random() * 2.0 ** rng.randint(-30, 30)}))
    path = tmp_path_factory.mktemp("zeros") / "graph.graphml"
    write_graphml(path, [(i, {"labelV": "m" if i % 3 == 0 else "p", "age": i % 90}) for i in range(n)], drawn,
                  {"labelV": "string", "age": "int"}, {"labelE": "string", "w": "int", "f": "double"})
    g = kw.Graph.from_graphml(str(path))
    for key, ranges in (("lo", (((0, 30), -0.0), ((30, 60), 0.0), ((60, 70), float("nan")), ((70, 95), -2.5))),
                        ("hi", (((0, 30), 0.0), ((30, 60), -0.0), ((60, 70), float("nan")), ((70, 95), 4.0))),
                        ("nan", (((0, 50), float("nan")),)),
                        ("up", (((0, 40), 3 << 40), ((40, 95), 9))),
                        ("down", (((0, 50), -(5 << 40)), ((50, 95), -7))),
                        ("huge", (((0, 45), 1 << 62), ((45, 95), -(1 << 62))))):
        for (low, high), value in ranges:
            g.execute(f'g.e().has("w", P.between({low}, {high})).property("{key}", x).iterate()', {"x": value})
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


EXTREME_STARTS = ['v()', 'v().has("age", P.gt(5))', 'v().has_label("p")', 'v().out()', 'e().in_v()']
EXTREME_EDGES = ['out_e()', 'in_e()', 'both_e()', 'in_e("a")', 'out_e().has("w", P.lt(60))',
                 'both_e().has("lo", P.gt(-1))']
EXTREME_ENDS = ['values("lo").max()', 'values("hi").min()', 'values("lo").min()', 'values("nan").max()',
                'values("nan").min()', 'values("f").max()', 'values("f").min()', 'values("up").min()',
                'values("down").max()', 'values("up").max()', 'values("w").sum()', 'values("up").sum()']


def _extreme_shapes():
    # Every edge step and every end, each start in turn.
    shapes = []
    for i, (edge, end) in enumerate((e, x) for e in EXTREME_EDGES for x in EXTREME_ENDS):
        shapes.append(f"{EXTREME_STARTS[i % len(EXTREME_STARTS)]}.{edge}.{end}")
    return shapes


def _as_one_traverser_at_a_time(graph, shape, outcome, thread_counts):
    """`shape` on every thread count, and in an atomic and a dry run,
    answers (or fails) as one traverser at a time does."""
    expected = outcome(graph, "g.with_sack(0)." + shape, "execute")
    for threads in thread_counts:
        script = _script(threads, shape)
        assert outcome(graph, script, "execute") == expected, script
    for threads, way in ((4, "atomic"), (8, "dry_run")):
        script = _script(threads, shape)
        assert outcome(graph, script, way) == expected, (script, way)


@pytest.mark.parametrize("shape", _extreme_shapes())
def test_extremes_and_integer_sums_of_edges_answer_as_one_traverser_at_a_time(zeros, shape):
    # A NaN as its text, so that it equals a NaN.
    _as_one_traverser_at_a_time(zeros, shape, _run, (1, 2, 3, 4, 8))


@pytest.mark.parametrize("shape", [f"{start}.{edge}.values(\"huge\").sum()" for start in EXTREME_STARTS
                                   for edge in EXTREME_EDGES[:4]])
def test_sums_of_wide_integers_over_edges_fail_or_answer_as_one_traverser_at_a_time(zeros, shape):
    # A sum that leaves 64 bits at some add fails there, the text naming it.
    _as_one_traverser_at_a_time(zeros, shape, _outcome, (1, 2, 4, 8))


@pytest.fixture(scope="module")
def lone_extremes(tmp_path_factory):
    """A ring of 640 vertices (ten chunks of walkers), each with one edge
    out and one in, "w" small on every edge; each test sets the largest
    and the smallest "w" on the edges of one vertex alone, so that one
    chunk of walkers holds both."""
    n = 640
    path = tmp_path_factory.mktemp("lone") / "graph.graphml"
    write_graphml(path, [(i, {"labelV": "p", "age": i % 90}) for i in range(n)],
                  [(f"e{i}", i, (i + 1) % n, {"labelE": "a", "w": i % 7}) for i in range(n)],
                  {"labelV": "string", "age": "int"}, {"labelE": "string", "w": "int"})
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    with edges_per_thread(64):
        yield g


# The vertex whose edges hold the extremes: the first and last walker of
# the first chunk, one in the middle, the first and last of the last chunk.
LONE_PLACES = [0, 63, 64, 300, 576, 639]
LONE_SHAPES = ['v().out_e().values("w").max()', 'v().out_e().values("w").min()', 'v().in_e().values("w").max()',
               'v().both_e().values("w").min()', 'v().out_e().values("w").sum()', 'e().in_v().out_e().values("w").max()']


@pytest.mark.parametrize("at", LONE_PLACES)
def test_an_extreme_in_any_chunk_of_walkers_is_the_answer(lone_extremes, at):
    g = lone_extremes
    g.execute('g.e().property("w", x).iterate()', {"x": 3})
    g.execute(f'g.v("{at}").out_e().property("w", 1000).iterate(); g.v("{at}").in_e().property("w", -1000).iterate()')
    for shape in LONE_SHAPES:
        _as_one_traverser_at_a_time(g, shape, _run, (1, 2, 4, 8))
