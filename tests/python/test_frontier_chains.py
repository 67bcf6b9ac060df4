"""Chains of moves with filters between them and edge steps with their far
ends, from scripts: the same answers, in the same order, as the same chain
under a sack, which runs it one traverser at a time."""

import pytest

import knotwarden as kw
from every_way import ROADS, edges_per_thread, runs, seeded_graph, skewed_ends

CHAINS = [
    'v("1", "4", "6", "4").out_e().in_v().out().values("name").to_list()',
    'v("1", "2", "3", "4", "5", "6").out().has("age", P.gt(27)).in_e("knows").out_v().dedup().values("name").to_list()',
    'v().out_e("created").has("weight", P.gte(0.4)).in_v().in().count().next()',
    'v().both().has_label("person").both().has_not("lang").both().dedup().count().next()',
    'v("4", "1", "6").in_e().out_v().out_e("knows", "created").in_v().in().to_list().map(|v| v.id)',
]


@pytest.mark.parametrize("chain", CHAINS)
def test_chains_answer_as_one_traverser_at_a_time(chain):
    g = kw.Graph.tinkerpop_modern()
    got = g.execute("g." + chain)
    assert got == g.execute("g.with_sack(0)." + chain)
    assert got not in (0, [])


# Chains from every vertex, which the run answers per destination vertex
# (no walker list, no per-edge adds): counts, distinct ends, the distinct
# (a, c) pairs and a count of three moves, on a skewed graph with labels,
# parallel edges and self-loops, a removed vertex and a reused slot.
EVERY_VERTEX = [
    'v().out().out().count().next()',
    'v().in().both().count().next()',
    'v().out("a").in("b").count().next()',
    'v().out().out().out().count().next()',
    'v().out().out().dedup().count().next()',
    'v().both("b").out().dedup().count().next()',
    'v().as("a").out().out().as("c").select("a", "c").dedup().count().next()',
    'v().out().in("a").dedup().values("n").to_list()',
]


@pytest.fixture(scope="module")
def skewed():
    import random

    rng = random.Random(88)
    g = kw.Graph()
    n = 300
    g.execute("for i in 0..n { g.add_v(\"v\").property(T.id, i.to_string()).property(\"n\", i).iterate(); }", {"n": n})
    ends = []
    for _ in range(2400):
        ends.append((str(int(n * rng.random() ** 3)), str(rng.randrange(n)), rng.choice(["a", "b"])))
    ends += [("5", "5", "a"), ("5", "5", "a"), ("7", "8", "b"), ("7", "8", "b")]
    for s, d, label in ends:
        g.execute("g.add_e(l).from(__.v(s)).to(__.v(d)).iterate()", {"s": s, "d": d, "l": label})
    g.execute('g.v("12").drop().iterate(); g.add_v("v").property(T.id, "reborn").property("n", 999).iterate()')
    g.execute('g.add_e("a").from(__.v("reborn")).to(__.v("0")).iterate()')
    return g


@pytest.mark.parametrize("chain", EVERY_VERTEX)
def test_chains_from_every_vertex_answer_as_one_traverser_at_a_time(skewed, chain):
    expected = skewed.execute("g.with_sack(0)." + chain)
    assert expected not in (0, [])
    for threads in (1, 8):
        script = f'g.with("traversal.threads", {threads}).' + chain
        assert skewed.execute(script) == expected, script
        assert skewed.execute(script, atomic=True) == expected, script
        assert skewed.dry_run(script).result == expected, script


def _walks(skewed):
    """The vertices' numbers and the edges of `skewed`, as Python reads them."""
    ids = skewed.execute("g.v().id().to_list()")
    numbers = dict(zip(ids, skewed.execute('g.v().values("n").to_list()')))
    edges = list(zip(skewed.execute("g.e().out_v().id().to_list()"), skewed.execute("g.e().in_v().id().to_list()"),
                     skewed.execute("g.e().label().to_list()")))
    return numbers, edges


def _reducer_scripts():
    """Generated chains: a start (vertices, or the ends of every edge), 1-3
    moves, a filter or none, a reducer."""
    import itertools
    import random

    def vertices(keep):
        return lambda numbers, edges: {v: 1 for v, n in numbers.items() if keep(n)}

    def ends(sources, targets):
        def walks(numbers, edges):
            reached = {}
            for s, d, _ in edges:
                for v in ([s] if sources else []) + ([d] if targets else []):
                    reached[v] = reached.get(v, 0) + 1
            return reached
        return walks

    starts = [("v()", vertices(lambda n: True)), ('v().has("n", P.lt(40))', vertices(lambda n: n < 40)),
              ('v().has_label("v")', vertices(lambda n: True)), ("e().out_v()", ends(True, False)),
              ("e().in_v()", ends(False, True)), ("e().both_v()", ends(True, True))]
    moves = [("out()", "out", None), ("in()", "in", None), ("both()", "both", None), ('out("a")', "out", "a")]
    filters = [("", lambda n: True), ('.has("n", P.gt(100))', lambda n: n > 100)]
    terminals = ['values("n").sum()', 'values("n").min()', 'values("n").max()', 'values("n").mean()',
                 'values("n").group_count()', 'group_count().by("n")']
    rng = random.Random(105)
    shapes = []
    for hops in (1, 2, 3):
        for path in itertools.product(moves, repeat=hops):
            for start, flt, terminal in itertools.product(starts, filters, terminals):
                shapes.append((start, path, flt, terminal))
    return rng.sample(shapes, 72)


@pytest.mark.parametrize("shape", _reducer_scripts(), ids=lambda s: s[0][0] + "." + ".".join(m[0] for m in s[1]) + s[2][0] + "." + s[3])
def test_reducers_after_moves_answer_the_walks(skewed, shape):
    (start, keep_start), path, (flt, keep), terminal = shape
    numbers, edges = _walks(skewed)
    walks = keep_start(numbers, edges)
    for _, direction, label in path:
        reached = {}
        for s, d, lab in edges:
            if label is not None and lab != label:
                continue
            if direction in ("out", "both") and s in walks:
                reached[d] = reached.get(d, 0) + walks[s]
            if direction in ("in", "both") and d in walks:
                reached[s] = reached.get(s, 0) + walks[d]
        walks = reached
    walks = {v: w for v, w in walks.items() if keep(numbers[v])}
    chain = start + "." + ".".join(m[0] for m in path) + flt + "." + terminal + ".next()"
    expected_counts = {}
    for v, w in walks.items():
        expected_counts[numbers[v]] = expected_counts.get(numbers[v], 0) + w
    def answer(run):
        try:
            return run()
        except kw.KnotwardenError as e:
            return ("error", str(e))

    one_at_a_time = answer(lambda: skewed.execute("g.with_sack(0)." + chain))
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + chain
        for got in (answer(lambda: skewed.execute(script)), answer(lambda: skewed.execute(script, atomic=True)),
                    answer(lambda: skewed.dry_run(script).result)):
            assert got == one_at_a_time, script
            if not walks and "group_count" not in terminal:
                assert got[0] == "error"
            elif "sum" in terminal:
                assert got == sum(numbers[v] * w for v, w in walks.items())
            elif "min" in terminal:
                assert got == min(numbers[v] for v in walks)
            elif "max" in terminal:
                assert got == max(numbers[v] for v in walks)
            elif "mean" in terminal:
                assert got == pytest.approx(sum(numbers[v] * w for v, w in walks.items()) / sum(walks.values()))
            else:
                assert got == expected_counts
                assert list(got) == list(one_at_a_time)


@pytest.mark.parametrize("chain", ['v().in().out().values("n").max()', 'v().both().both().values("n").group_count()',
                                   'v().out().out().values("n").sum()', 'v().out().in().out_e().values("n").sum()'])
def test_reducers_after_moves_profile_the_values_they_read(skewed, chain):
    def counts(script):
        return [m["counts"] for m in skewed.execute(script)["metrics"] if m["name"].startswith(("values", "group", "max", "sum"))]

    assert counts("g." + chain + ".profile()") == counts("g.with_sack(0)." + chain + ".profile()")


def _filtered_move_scripts():
    """Generated chains with a filter after one move of several, before the
    next move or the terminal: a start, 1-3 moves, the position and kind of
    the filter, a terminal (reducers, group counts, counts, distinct ends)."""
    import itertools
    import random

    starts = ["v()", 'v().has("n", P.lt(150))', "e().in_v()"]
    moves = ["out()", "in()", "both()", 'out("a")', 'in_e("b").out_v()']
    filters = ['has("n", P.gt(100))', 'has("n", P.lt(60))', 'has_label("v")', 'has_label("w")',
               'has("n", P.gt(40)).has("n", P.lt(250))']
    terminals = ['values("n").sum()', 'values("n").min()', 'values("n").max()', 'values("n").mean()',
                 'values("n").group_count()', 'group_count().by("n")', "count()", "dedup().count()",
                 'out_e().values("n").sum()']
    shapes = []
    for hops in (1, 2, 3):
        for path in itertools.product(moves, repeat=hops):
            for start, at, flt, terminal in itertools.product(starts, range(hops), filters, terminals):
                steps = list(path)
                steps[at] += "." + flt
                shapes.append(start + "." + ".".join(steps) + "." + terminal + ".next()")
    return random.Random(1050).sample(shapes, 60)


@pytest.mark.parametrize("chain", _filtered_move_scripts())
def test_filters_after_moves_answer_and_profile_as_one_traverser_at_a_time(skewed, chain):
    def answer(run):
        try:
            return run()
        except kw.KnotwardenError as e:
            return ("error", str(e))

    def counts(script):
        return [(m["name"], m["counts"]["traverser_count"])
                for m in skewed.execute(script + ".profile()")["metrics"]]

    expected = answer(lambda: skewed.execute("g.with_sack(0)." + chain))
    if isinstance(expected, dict):
        expected = list(expected.items())
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + chain
        for got in (answer(lambda: skewed.execute(script)), answer(lambda: skewed.execute(script, atomic=True)),
                    answer(lambda: skewed.dry_run(script).result)):
            assert (list(got.items()) if isinstance(got, dict) else got) == expected, script
    # The traversers each step shows (those the limits see) are those of
    # the run one traverser at a time (".next()" stays outside the profile).
    profiled = chain[: -len(".next()")]
    assert counts("g." + profiled) == counts("g.with_sack(0)." + profiled)


# Above the graph's elements (301 vertices, 2,405 edges), below what the
# moves make one traverser at a time (a both() from every vertex makes
# 4,810 traversers, two moves tens of thousands).
MERGED_LIMIT = 2500


def _chains(starts, moves, filters, ends, seed, count, hop_counts=(1, 2, 3)):
    """`count` chains drawn from a start, 1-3 moves (`hop_counts`), a filter after
    one of them or none, and an end."""
    import itertools
    import random

    shapes = []
    for hops in hop_counts:
        for path in itertools.product(moves, repeat=hops):
            for start, at, flt, end in itertools.product(starts, range(hops), filters, ends):
                if not flt and at > 0:
                    continue
                steps = list(path)
                steps[at] += flt
                shapes.append(start + "." + ".".join(steps) + "." + end)
    return random.Random(seed).sample(shapes, count)


def _merged_move_scripts():
    """Generated chains whose moves make more traversers than the limit
    allows, though no more vertices or edges stand after any of them: a
    start, 1-3 moves with a filter after one of them or none, a terminal."""
    starts = ["v()", 'v().has("n", P.lt(150))', "e().in_v()", "e().both_v()"]
    moves = ["out()", "in()", "both()", 'both("a")', 'out_e().in_v()', 'in_e("b").has_label("b").out_v()']
    filters = ["", '.has("n", P.gt(100))', '.has_label("w")']
    terminals = ['values("n").sum()', 'values("n").max()', 'values("n").mean()', 'group_count().by("n")',
                 "count()", "dedup().count()", 'out_e().values("n").sum()', "dedup().id().to_list()"]
    return _chains(starts, moves, filters, terminals, 1051, 60)


@pytest.mark.parametrize("chain", _merged_move_scripts())
def test_merged_moves_stay_under_a_limit_their_traversers_pass(skewed, chain):
    """The frontier merges equal walkers at each move, so the limit sees the
    vertices and edges that stand: the chain answers as it does without the
    limit, on one thread and four, in a unit and as a dry run."""
    def answer(run):
        try:
            got = run()
        except kw.KnotwardenError as e:
            return ("error", str(e))
        return list(got.items()) if isinstance(got, dict) else got

    tail = "" if chain.endswith(".to_list()") else ".next()"
    expected = answer(lambda: skewed.execute("g.with_sack(0)." + chain + tail))
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).with("traversal.max_traversers", {MERGED_LIMIT}).{chain}{tail}'
        for got in (answer(lambda: skewed.execute(script)), answer(lambda: skewed.execute(script, atomic=True)),
                    answer(lambda: skewed.dry_run(script).result)):
            assert got == expected, script


def _pulled_move_scripts():
    """Generated chains that a limit or a range ends, drawn as above: a
    start (ids that repeat among them), 1-3 moves, a filter after one of
    them or none, and a consumer that wants a few answers, after a dedup()
    or not."""
    starts = ["v()", 'v().has("n", P.lt(150))', "e().in_v()", 'v("7", "5", "7", "nobody", "5")']
    moves = ["out()", "in()", "both()", 'both("a")', 'out_e().in_v()', 'in_e("b").out_v()']
    filters = ["", '.has("n", P.gt(100))', '.has("n", P.lt(40))']
    consumers = ["dedup().limit(40).id().to_list()", 'dedup().values("n").limit(25).to_list()',
                 "limit(30).id().to_list()", "range(100, 120).id().to_list()", "dedup().range(100, 140).count()"]
    return _chains(starts, moves, filters, consumers, 1052, 50)


def _pulled_map_scripts():
    """Generated chains as above whose consumer takes a few answers of a
    map step that makes one value of each element: projections, property
    reads, paths and children that read."""
    starts = ["v()", 'v().has("n", P.lt(150))', "e().in_v()", 'v("7", "5", "7", "nobody", "5")']
    moves = ["out()", "in()", "both()", 'out_e().in_v()', 'in_e("b").out_v()', "out_e().other_v()"]
    filters = ["", '.has("n", P.gt(100))']
    maps = ["value_map()", 'value_map(true, "n")', "element_map()", 'project("a", "b").by("n").by(__.out().count())',
            'project("n", "l", "i").by("n").by(T.label).by()', 'properties("n").value()', "properties().key()",
            "path()", "map(__.out().id())", "local(__.out().count())", 'as("x").select("x")', "label()",
            'values("n", "m")', 'value_map().by(__.unfold())', 'element_map("n")']
    ends = [f"{m}.{c}" for m in maps for c in ("limit(7).to_list()", "range(20, 26).to_list()")]
    # Three moves from every edge take the run one traverser at a time past
    # its operations.
    return _chains(starts, moves, filters, ends, 1053, 60, hop_counts=(1, 2))


def _pulled_label_scripts():
    """Generated chains as above whose map step reads what a label marks
    (an element step after it, several labels by() in turn, a key a
    traversal makes), the keys or values of a map, or every position of a
    path by() in turn."""
    starts = ["v()", 'v().has("n", P.lt(150))', "e().in_v()", 'v("7", "5", "7", "nobody", "5")']
    moves = ["out()", "in()", "both()", 'out_e().in_v()', 'in_e("b").out_v()', "out_e().other_v()"]
    filters = ["", '.has("n", P.gt(100))']
    maps = ['as("x").out().select("x").id()', 'as("x").select(Pop.first, "x").values("n")',
            'as("x").out().as("y").select("x", "y").by(T.id).by("n")', 'path().by(T.id).by("n")',
            "path().by(__.label()).by(T.id)", 'as("x").select("x").by(__.out().count())',
            "value_map().select(Column.keys)", 'element_map("n").select(Column.values)',
            'as("x").out().as("y").select("x", "y").select(Column.values)', 'as("v").select(__.label()).out().id()',
            'out_e().as("e").in_v().select("e").out_v().id()']
    ends = [f"{m}.{c}" for m in maps for c in ("limit(7).to_list()", "range(20, 26).to_list()")]
    return _chains(starts, moves, filters, ends, 1055, 40, hop_counts=(1, 2))


@pytest.mark.parametrize("chain", _pulled_move_scripts() + _pulled_map_scripts() + _pulled_label_scripts())
def test_pulled_moves_stay_under_a_limit_below_their_groups(skewed, chain):
    """A run that stops at the answers it is asked for takes its traversers
    a group at a time, never a group larger than the limit allows, and
    holds each element once before a dedup(): under a limit below what the
    whole frontier holds it answers as the chain does one traverser at a
    time, on one thread and four, in a unit and as a dry run."""
    def answer(run):
        try:
            return run()
        except kw.KnotwardenError as e:
            return ("error", str(e))

    tail = "" if chain.endswith(".to_list()") else ".next()"
    expected = answer(lambda: skewed.execute("g.with_sack(0)." + chain + tail))
    assert not isinstance(expected, tuple), expected
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).with("traversal.max_traversers", {PULLED_LIMIT}).{chain}{tail}'
        for got in (answer(lambda: skewed.execute(script)), answer(lambda: skewed.execute(script, atomic=True)),
                    answer(lambda: skewed.dry_run(script).result)):
            assert got == expected, script


PULLED_LIMIT = 200


@pytest.mark.parametrize("chain", ['v().out().dedup().values("n").to_list()',
                                   'v().both().dedup().id().to_list()',
                                   'v().in("a").has("n", P.gt(10)).dedup().values("n").to_list()',
                                   'v().out().dedup().values("n").fold().next()'])
def test_one_move_into_a_dedup_holds_the_vertices_it_reaches(skewed, chain):
    """One move from every vertex into a dedup() marks the vertices it
    reaches in the order it first reaches them: under a limit below the
    edges it walks, it answers as one traverser at a time does, in a unit
    and as a dry run."""
    edges = skewed.execute("g.e().count().next()")
    vertices = skewed.execute("g.v().count().next()")
    limit = (edges + vertices) // 2
    assert vertices < limit < edges
    expected = skewed.execute("g.with_sack(0)." + chain)
    script = f'g.with("traversal.max_traversers", {limit}).' + chain
    assert skewed.execute(script) == expected
    assert skewed.execute(script, atomic=True) == expected
    assert skewed.dry_run(script).result == expected


@pytest.mark.parametrize("chain", ['v(LOW).both().values("n").sum()',
                                   'v(LOW).out().out().has("n", P.gt(0)).values("n").max()',
                                   'v(LOW).in().both().count()',
                                   'v(LOW).both().has("n", P.gt(-1)).out().dedup().count()'])
def test_merged_moves_meet_the_limit_at_the_vertices_that_stand(skewed, chain):
    """Under a limit below the vertices a move reaches, the move stops at
    the limit, and the count it reports is those vertices, not the
    traversers one at a time makes."""
    import re

    low = 60
    numbers, edges = _walks(skewed)
    walkers = {v for v, n in numbers.items() if n < low}
    chain = chain.replace("LOW", "[" + ", ".join(f'"{v}"' for v in sorted(walkers)) + "]")
    moves = re.findall(r"\.(out|in|both)\(\)", chain)
    reached = set()
    for direction in moves:
        reached = {d for s, d, _ in edges if direction in ("out", "both") and s in walkers}
        reached |= {s for s, d, _ in edges if direction in ("in", "both") and d in walkers}
        if len(reached) > low:
            break
        walkers = reached
    assert len(reached) > low
    for script in (f'g.with("traversal.max_traversers", {low}).{chain}.next()',):
        for run in (lambda: skewed.execute(script), lambda: skewed.execute(script, atomic=True),
                    lambda: skewed.dry_run(script)):
            with pytest.raises(kw.KnotwardenError) as caught:
                run()
            text = str(caught.value)
            assert f"exceeded (limit {low}, reached {len(reached)})" in text, text


def _walks_per_start():
    """Generated chains whose walkers keep their start: v(), as("a"), 1-2
    moves (a label on some; three take the run one traverser at a time
    past its operations), a filter after one of them or none, and the
    (a, c) pairs counted, all of them or the distinct ones. (A count that
    reads no label merges every start's walkers at a vertex.)"""
    moves = ["out()", "in()", "both()", 'out("a")', 'in("b")']
    filters = ["", '.has("n", P.gt(100))', '.has("n", P.lt(40))']
    ends = ['as("c").select("a", "c").dedup().count()', 'as("c").select("c", "a").dedup().count()',
            'as("c").select("a", "c").count()']
    return _chains(['v().as("a")'], moves, filters, ends, 1061, 40, hop_counts=(1, 2))


def _most_one_start_holds(chain, numbers, edges):
    """The most traversers one start's walk holds at any step of `chain`
    (each move's arrivals, those its filter keeps, the distinct vertices a
    start's walkers merge into between moves), and what every start's
    walks hold together at the last move."""
    import re

    hops = re.findall(r'\.(out|in|both)\(("[ab]")?\)((?:\.has\("n", P\.(?:gt|lt)\(\d+\)\))?)', chain)
    far = {}
    for s, d, label in edges:
        far.setdefault(("out", s), []).append((d, label))
        far.setdefault(("in", d), []).append((s, label))
    most = len(numbers)
    together = 0
    for start in numbers:
        at = [start]
        for k, (direction, label, flt) in enumerate(hops):
            arrivals = []
            for v in at:
                for way in (["out", "in"] if direction == "both" else [direction]):
                    arrivals += [o for o, lab in far.get((way, v), []) if not label or lab == label.strip('"')]
            most = max(most, len(arrivals))
            if flt:
                bound = int(re.search(r"\d+", flt).group(0))
                arrivals = [o for o in arrivals if (numbers[o] > bound if "gt" in flt else numbers[o] < bound)]
                most = max(most, len(arrivals))
            if k + 1 == len(hops):
                together += len(arrivals)
            else:
                at = list(dict.fromkeys(arrivals))
                most = max(most, len(at))
    return most, together


@pytest.mark.parametrize("chain", _walks_per_start())
def test_walks_per_start_hold_one_start_at_a_time(skewed, chain):
    """Each start's walk is a frontier of its own: under a limit at the most
    one start's walk holds at a step, below what every start's walks hold
    together, the chain answers as it does one traverser at a time with no
    limit, on one thread and four, in a unit and as a dry run; a limit one
    lower is met at that step."""
    numbers, edges = _walks(skewed)
    most, together = _most_one_start_holds(chain, numbers, edges)
    expected = skewed.execute("g.with_sack(0)." + chain + ".next()")
    if together <= most:
        pytest.skip("every start's walks together hold no more than one does")
    # The threads' threshold lowered, so that four threads share the walks
    # out and the most of one walk is taken across their parts.
    with edges_per_thread(64):
        for threads in (1, 4):
            script = f'g.with("traversal.threads", {threads}).with("traversal.max_traversers", {{}}).{chain}.next()'
            for run in ROADS.values():
                assert run(skewed, script.format(most)) == expected, script
                with pytest.raises(kw.KnotwardenError) as caught:
                    run(skewed, script.format(most - 1))
                text = str(caught.value)
                assert f"exceeded (limit {most - 1}, reached {most})" in text, text


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    n = 100_000
    return seeded_graph(tmp_path_factory.mktemp("wide") / "wide.graphml", 4105, n, 2 * n), n


def test_the_walk_tables_of_distinct_pairs_count_towards_the_memory_limit(wide):
    """Each start's walk keeps a table of a slot per vertex, one a thread:
    under a limit that leaves no room for one the run is refused at the
    memory limit, and with room for a few it answers on as many threads as
    fit, every way a script runs."""
    import re

    g, slots = wide
    pairs = 'g.with("memory.limit", {}).with("traversal.threads", 8).v().as("a").out().out().as("c").select("a", "c").dedup().count().next()'
    expected = g.execute('g.v().as("a").out().out().as("c").select("a", "c").dedup().count().next()')
    with pytest.raises(kw.KnotwardenError) as tiny:
        g.execute(pairs.format(1))
    base = int(re.search(r"reached (\d+)", str(tiny.value)).group(1))
    table = slots * 4
    runs = [lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result]
    for run in runs:
        with pytest.raises(kw.KnotwardenError) as refused:
            run(pairs.format(base + table // 2))
        text = str(refused.value)
        assert "memory.limit" in text, text
        assert int(re.search(r"reached (\d+)", text).group(1)) >= base + table * 9 // 10, text
        assert run(pairs.format(base + 3 * table)) == expected


@pytest.fixture(scope="module")
def hub_edges(tmp_path_factory):
    """1,000 vertices and 10,000 edges whose sources lean to a few hubs,
    each edge with an integer weight: two moves from every vertex reach
    the hubs millions of times."""
    g = seeded_graph(tmp_path_factory.mktemp("hubs") / "hubs.graphml", 7, 1000, 10_000, vertex_id=lambda i: f"n{i}",
                     edge_keys={"w": ("int", lambda rng, k: rng.randrange(100))}, ends=skewed_ends(3))
    g.set_limits(max_operations=0)
    return g


@pytest.mark.parametrize("last", ['out_e().has("w")', 'out_e().has("w", P.lt(50)).in_v()', 'in_e().has("w")',
                                  'both_e().has("w", P.gt(10)).other_v()'])
def test_edges_handed_on_after_moves_stop_at_the_memory_limit(hub_edges, last):
    """The edges a last move hands on can be many times the walkers before
    it: the run is refused by memory.limit near the limit, not after it made
    a traverser for every edge, every way a script runs."""
    import re

    limit = 16 << 20
    query = f'g.with("memory.limit", {limit}).v().out().in().{last}.iterate()'
    runs = [lambda s: hub_edges.execute(s), lambda s: hub_edges.execute(s, atomic=True),
            lambda s: hub_edges.dry_run(s).result]
    for run in runs:
        with pytest.raises(kw.KnotwardenError) as refused:
            run(query)
        text = str(refused.value)
        assert "memory.limit" in text, text
        assert int(re.search(r"reached (\d+)", text).group(1)) < 2 * limit, text


@pytest.fixture(scope="module")
def weighted_wide(tmp_path_factory):
    """40,000 vertices and 400,000 edges, each with an integer weight: the
    table a top-k of the edges reads is long enough for a time-out to fall
    while it is read."""
    n = 40_000
    return seeded_graph(tmp_path_factory.mktemp("weighted") / "weighted.graphml", 4107, n, 10 * n,
                        edge_keys={"w": ("long", lambda rng, k: rng.randrange(1000))})


@pytest.mark.parametrize("order", ["Order.desc", "Order.asc"])
def test_a_time_out_ends_a_top_k_of_the_edges_a_move_feeds(weighted_wide, order):
    """A top-k of the edges every vertex feeds reads the edge table before
    it walks: a time-out stops the run with its own error every way a
    script runs, and the graph answers the same query afterwards."""
    script = f'g.v().out_e().order().by("w", {order}).limit(10).values("w").to_list()'
    expected = weighted_wide.execute(script)
    assert len(expected) == 10
    for run in ROADS.values():
        with pytest.raises(kw.KnotwardenError) as caught:
            run(weighted_wide, script, timeout=0.001)
        assert "evaluationTimeout of 1 ms" in str(caught.value), str(caught.value)
    assert weighted_wide.execute(script) == expected


@pytest.fixture(scope="module")
def weighted():
    """A skewed graph whose edges carry a weight from a few values, integers
    beside equal floats, some edges without one."""
    import random

    rng = random.Random(1053)
    n, m = 150, 600
    g = kw.Graph()
    g.execute('for i in 0..n { g.add_v(if i % 3 == 0 { "w" } else { "v" }).property(T.id, i.to_string()).property("n", i % 97).iterate(); }',
              {"n": n})
    edges = [(int(n * rng.random() ** 3), rng.randrange(n), rng.choice(["1", "2", "2.0", "3.5", "()"])) for _ in range(m)]
    listed = ", ".join(f'["{s}", "{d}", {w}]' for s, d, w in edges)
    g.execute(f'let edges = [{listed}]; for i in 0..edges.len() {{ let x = edges[i];'
              ' let e = g.add_e(if i % 4 == 0 { "b" } else { "a" }).from(__.v(x[0])).to(__.v(x[1]));'
              ' if x[2] != () { e = e.property("w", x[2]); } e.iterate(); }')
    return g


def _charged_scripts():
    """Generated chains: a start (the ends of every edge among them), 1-3
    moves, a filter after one of them or none, and a top-k of the vertices
    reached or a group count of the weights of the edges they have."""
    starts = ["e().in_v()", "e().out_v()", "e().both_v()", "v()", 'v().has("n", P.lt(50))']
    # (n % 97 over 150 vertices: ties in the top-k, whose order the walk decides)
    moves = ["out()", "in()", "both()", 'out_e().in_v()', 'in_e("b").out_v()']
    filters = ["", '.has("n", P.gt(30))', '.has_label("w")']
    ends = ['order().by("n").limit(5).id().to_list()', 'order().by("n", Order.desc).range(3, 9).values("n").to_list()',
            'both_e().group_count().by("w").next()', 'out_e().values("w").group_count().next()',
            'in_e("b").group_count().by("w").next()']
    # The ends of e() into the order() with no move between.
    direct = ['e().in_v().order().by("n").limit(5).id().to_list()',
              'e().both_v().order().by("n", Order.desc).range(2, 8).values("n").to_list()',
              'e().out_v().order().by(T.id).limit(4).id().to_list()',
              # Two labels: groups of ties wider than the records wanted.
              'e().in_v().order().by(T.label).range(4, 11).id().to_list()',
              'v().out().order().by(T.label, Order.desc).limit(7).id().to_list()']
    return _chains(starts, moves, filters, ends, 1053, 40) + direct


@pytest.mark.parametrize("chain", ['e().both_v().order().by("n", Order.desc).by(T.id).range(3, 12).id().to_list()',
                                   'e().both_v().order().by("n").limit(5).values("n").to_list()',
                                   'e().both_v().order().by(T.label).by("n", Order.desc).limit(1).id().next()',
                                   'e().both_v().order().by(T.label).range(4, 11).id().to_list()',
                                   'e().both_v().out().order().by("n").by(T.id).range(2, 9).id().to_list()'])
def test_a_top_k_after_edge_ends_holds_its_records_not_the_ends(weighted, chain):
    """The ends of every edge into a top-k are its starts, not traversers:
    under a traverser limit between the edges and their ends it answers as
    the chain does one traverser at a time, plainly, in a unit and as a dry
    run."""
    edges = weighted.execute("g.e().count().next()")
    limit = 3 * edges // 2
    weighted.set_limits(unlimited=True)
    try:
        expected = weighted.execute("g.with_sack(0)." + chain)
    finally:
        weighted.set_limits()
    script = f'g.with("traversal.max_traversers", {limit}).{chain}'
    for run in (lambda: weighted.execute(script), lambda: weighted.execute(script, atomic=True),
                lambda: weighted.dry_run(script).result):
        assert run() == expected, script


@pytest.mark.parametrize("chain", _charged_scripts())
def test_top_records_after_edge_ends_and_edge_group_counts_answer_as_one_traverser(weighted, chain):
    """A top-k after the ends of e() takes the ends as its starts, and a
    group count of the edges a frontier's walkers have reads their weights
    as it walks (no traverser per end, path or edge): each answers as the
    chain does one traverser at a time and with every rule off, on one
    thread and four, plainly, in a unit and as a dry run."""
    weighted.set_limits(unlimited=True)
    try:
        expected = weighted.execute("g.with_sack(0)." + chain)
        unoptimized = weighted.execute('g.with("optimizer.disabled", ["all"]).' + chain)
    finally:
        weighted.set_limits()
    assert unoptimized == expected and str(unoptimized) == str(expected)
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).{chain}'
        for run in (lambda: weighted.execute(script), lambda: weighted.execute(script, atomic=True),
                    lambda: weighted.dry_run(script).result):
            got = run()
            assert got == expected and str(got) == str(expected), script  # the order of a map's keys too


@pytest.fixture(scope="module")
def thinned():
    """Weighted edges among vertices of two labels, some edges without a
    weight, then a removed vertex (its edges go too), a removed edge and a
    reused slot: the edge table holds vacant slots among the live ones."""
    import random

    rng = random.Random(1054)
    n = 120
    g = kw.Graph()
    g.execute('for i in 0..n { g.add_v(if i % 3 == 0 { "w" } else { "v" }).property(T.id, i.to_string()).iterate(); }',
              {"n": n})
    edges = [(int(n * rng.random() ** 2), rng.randrange(n), rng.choice(["1", "2", "2.5", "4.0", "()"])) for _ in range(900)]
    edges += [("5", "5", "3")] * 3  # self-loops, walked from both sides by both_e()
    listed = ", ".join(f'["{s}", "{d}", {w}]' for s, d, w in edges)
    g.execute(f'let edges = [{listed}]; for i in 0..edges.len() {{ let x = edges[i];'
              ' let e = g.add_e(if i % 4 == 0 { "b" } else { "a" }).from(__.v(x[0])).to(__.v(x[1]));'
              ' if x[2] != () { e = e.property("w", x[2]); } e.iterate(); }')
    g.execute('g.v("7").drop().iterate(); g.e().has("w", 2.5).limit(3).drop().iterate();'
              ' g.add_v("v").property(T.id, "new").iterate();'
              ' g.add_e("a").from(__.v("new")).to(__.v("0")).property("w", 4).iterate()')
    return g


@pytest.mark.parametrize("chain", ['v().out_e().has("w", P.gt(1.5)).count().next()',
                                   'v().in_e().has("w", P.lte(2)).count().next()',
                                   'v().both_e().has("w", P.gte(2.5)).count().next()',
                                   'v().both_e().has("w", P.neq(2)).count().next()',
                                   'v().out_e("b").has("w", P.gt(1)).count().next()',
                                   'v().has_label("w").out_e().has("w", P.gt(1.5)).count().next()',
                                   'v().out_e().has("w", P.lt(3)).in_v().count().next()',
                                   'v().in_e().has("w", P.gt(1)).out_v().count().next()',
                                   'v().in_e("a").has("w", P.gt(1)).out_v().count().next()',
                                   'v().out_e().has("w", P.lt(3)).in_v().has_label("w").count().next()'])
def test_edge_filters_from_every_vertex_count_as_one_traverser_at_a_time(thinned, chain):
    """A filtered edge move from every vertex into a count: the edges that
    pass, once from each side the move takes, as the chain counts them one
    traverser at a time and with every rule off, on one thread and four,
    plainly, in a unit and as a dry run."""
    expected = thinned.execute("g.with_sack(0)." + chain)
    assert expected > 0
    assert thinned.execute('g.with("optimizer.disabled", ["all"]).' + chain) == expected
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).{chain}'
        for run in (lambda: thinned.execute(script), lambda: thinned.execute(script, atomic=True),
                    lambda: thinned.dry_run(script).result):
            assert run() == expected, script


@pytest.fixture(scope="module")
def reborn():
    """A graph whose vertex table reads in another order than the vertices
    were added, or than a label lists its members: every fourth vertex is
    dropped, and the vertices added after take the freed slots. Floats of every size under "f" make a sum show the
    order it adds in; "k" holds a few group keys."""
    import random

    rng = random.Random(1105)
    n = 240
    g = kw.Graph()
    g.execute('for i in 0..n { g.add_v(if i % 3 == 0 { "m" } else { "p" }).property(T.id, "p" + i.to_string())'
              '.property("k", i % 7).iterate(); }', {"n": n})
    added = [f"p{i}" for i in range(n)]
    for v in added:
        g.execute('g.v(v).property("f", x).iterate()', {"v": v, "x": rng.random() * 2.0 ** rng.randint(-30, 30)})

    def link(ids, count):
        for _ in range(count):
            s, d = ids[int(len(ids) * rng.random() ** 2)], rng.choice(ids)
            g.execute("g.add_e(l).from(__.v(s)).to(__.v(d)).iterate()", {"s": s, "d": d, "l": rng.choice("ab")})

    link(added, 1200)
    dropped = added[1::4]
    for v in dropped:
        g.execute("g.v(v).drop().iterate()", {"v": v})
    added = [v for v in added if v not in dropped]
    for j in range(len(dropped)):
        g.execute('g.add_v(if j % 3 == 0 { "r" } else { "p" }).property(T.id, v).property("k", j % 5).property("f", x).iterate()',
                  {"v": f"r{j}", "j": j, "x": rng.random() * 2.0 ** rng.randint(-30, 30)})
        added.append(f"r{j}")
    link(added, 900)
    listed = g.execute("g.v().id().to_list()")
    assert sorted(listed) == sorted(added) and listed != added
    return g


def _first_touch_chains():
    """Chains from v() whose answers show the order the walkers reach the
    vertices: distinct ids, the first few ids, values in order, float sums
    and means, group counts' key order; after one or two moves, with or
    without a filter on the start or between the moves."""
    import itertools

    starts = ["v()", 'v().has("k", P.lt(4))', 'v().has_label("p")', 'v().has_label("r", "m")']
    paths = [["out()"], ["both()"], ['in("a")'], ["out()", "out()"], ["in()", "both()"], ['out("b")', "in()"],
             ["out()", 'has("k", P.gt(1))', "out()"], ["both()", 'has_label("r", "m")', "in()"]]
    ends = ["dedup().id().to_list()", "limit(25).id().to_list()", "dedup().limit(9).id().to_list()",
            'values("f").to_list()', 'values("f").sum().next()', 'values("f").mean().next()',
            'dedup().values("f").sum().next()', 'group_count().by("k").next()', 'values("k").group_count().next()',
            "id().to_list()"]
    return [".".join([start] + path + [end]) for start, path, end in itertools.product(starts, paths, ends)]


def _in_order(value):
    """Maps as the list of their entries, so their key order counts."""
    return list(value.items()) if isinstance(value, dict) else value


@pytest.mark.parametrize("chain", _first_touch_chains())
def test_chains_from_reused_slots_keep_first_touch_order(reborn, chain):
    expected = _in_order(reborn.execute("g.with_sack(0)." + chain))
    assert expected not in ([], 0)
    # Without the optimizer no lazy barrier merges the walkers: a float
    # reached by b walkers is added b times, not once times b, which rounds
    # otherwise; every other answer is the same.
    if not chain.endswith(('sum().next()', 'mean().next()')):
        assert _in_order(reborn.execute('g.with("optimizer.disabled", ["all"]).' + chain)) == expected
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + chain
        for run in runs(reborn):
            assert _in_order(run(script)) == expected, script


@pytest.mark.parametrize("writes", ['g.e().has("w", 2.5).drop().iterate();',
                                    'g.add_e("a").from(__.v("3")).to(__.v("3")).property("w", 4).iterate(); g.v("9").drop().iterate();',
                                    'g.e().has("w", 1).limit(20).property("w", 3.5).iterate(); g.e().has_not("w").limit(5).property("w", 9).iterate();'])
@pytest.mark.parametrize("chain", ['v().out_e().has("w", P.gt(1.5)).count().next()',
                                   'v().both_e().has("w", P.gte(2.5)).count().next()',
                                   'v().in_e().has("w", P.gt(1)).out_v().count().next()',
                                   'v().out_e().in_v().count().next()'])
def test_edge_counts_from_every_vertex_see_the_writes_before_them(thinned, writes, chain):
    """The same counts after writes earlier in the same dry run: the edge
    table and its columns as the writes left them."""
    expected = thinned.dry_run(f"{writes} g.with_sack(0).{chain}").result
    for threads in (1, 4):
        script = f'{writes} g.with("traversal.threads", {threads}).{chain}'
        assert thinned.dry_run(script).result == expected, script
