"""First answers under the default limits of `Graph()`, on a generated
graph whose whole three-hop frontier (over a hundred million walkers) no
limit lets through: a run that wants ten answers, or one, makes what those
answers need. The answers are those of the whole-batch order, worked out
here from the same edges: vertices in file order, each vertex's edges
newest first."""

import random
from itertools import islice, product

import pytest

import knotwarden as kw
from every_way import hubbed_graphml, write_graphml

VERTICES = 1000
OUT_DEGREE = 50


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    rng = random.Random(105)
    ages = [rng.randrange(80) for _ in range(VERTICES)]
    edges = [(s, rng.randrange(VERTICES), rng.random()) for s in range(VERTICES) for _ in range(OUT_DEGREE)]
    rng.shuffle(edges)
    path = tmp_path_factory.mktemp("dense") / "dense.graphml"
    write_graphml(path, [(i, {"age": a}) for i, a in enumerate(ages)],
                  [(None, s, d, {"weight": w}) for s, d, w in edges], {"age": "long"}, {"weight": "double"})
    out = [[] for _ in range(VERTICES)]
    for s, d, w in edges:
        out[s].append((d, w))
    for lst in out:
        lst.reverse()
    return kw.Graph.from_graphml(str(path)), ages, edges, out


def walks(out, starts, hops):
    """The ends of every walk of `hops` moves, in the whole-batch order."""
    frontier = list(starts)
    for _ in range(hops):
        nxt = []
        for v in frontier:
            nxt.extend(d for d, _ in out[v])
            if len(nxt) > 10_000:
                break
        frontier = nxt
    return frontier


def expected(query, ages, edges, out):
    everyone = range(VERTICES)

    def both_ends(v):
        # both_e(): the incoming edges, then the outgoing ones, newest first.
        return [(s, w) for s, d, w in reversed(edges) if d == v] + out[v]

    old = [v for v in everyone if ages[v] > 70]
    table = {
        "g.v().out().next().id": str(out[0][0][0]),
        "g.v().out().out().out().limit(10).id().to_list()": [str(v) for v in walks(out, everyone, 3)[:10]],
        "g.v().out().out().range(5, 12).id().to_list()": [str(v) for v in walks(out, everyone, 2)[5:12]],
        'g.v().has("age", P.gt(70)).out().out().out().limit(3).id().to_list()': [
            str(v) for v in walks(out, old, 3)[:3]
        ],
        "g.v().out().out().out().dedup().limit(10).id().to_list()": [
            str(v) for v in list(dict.fromkeys(walks(out, everyone, 3)))[:10]
        ],
        'g.v().out_e().in_v().out().out().values("age").limit(4).to_list()': [
            ages[v] for v in walks(out, everyone, 3)[:4]
        ],
        "g.v().out_e().other_v().out().out().limit(10).id().to_list()": [
            str(v) for v in walks(out, everyone, 3)[:10]
        ],
        'g.v().out().both_e().has("weight", P.lt(0.5)).other_v().out().values("age").limit(4).to_list()': [
            ages[v] for v in walks(out, islice((d for v in walks(out, everyone, 1) for d, w in both_ends(v) if w < 0.5), 10), 1)[:4]
        ],
        'g.e().values("weight").limit(1).next()': edges[0][2],
        'g.v().out_e().values("weight").limit(2).to_list()': [w for _, w in out[0][:2]],
        # A long first answer: the groups it takes add up to the answer, not to its square.
        "g.v().out().out().limit(300000).count().next()": 300000,
        'g.v("7").coalesce(__.out().out().out().values("age"), __.constant(-1)).limit(6).to_list()': [
            ages[v] for v in walks(out, [7], 3)[:6]
        ],
        'g.v().coalesce(__.has("age", P.gt(200)).out(), __.out().out().out()).values("age").limit(5).to_list()': [
            ages[v] for v in walks(out, everyone, 3)[:5]
        ],
    }
    return table[query]


QUERIES = [
    "g.v().out().next().id",
    "g.v().out().out().out().limit(10).id().to_list()",
    "g.v().out().out().range(5, 12).id().to_list()",
    'g.v().has("age", P.gt(70)).out().out().out().limit(3).id().to_list()',
    "g.v().out().out().out().dedup().limit(10).id().to_list()",
    'g.v().out_e().in_v().out().out().values("age").limit(4).to_list()',
    'g.e().values("weight").limit(1).next()',
    'g.v().out_e().values("weight").limit(2).to_list()',
    "g.v().out_e().other_v().out().out().limit(10).id().to_list()",
    'g.v().out().both_e().has("weight", P.lt(0.5)).other_v().out().values("age").limit(4).to_list()',
    'g.v("7").coalesce(__.out().out().out().values("age"), __.constant(-1)).limit(6).to_list()',
    'g.v().coalesce(__.has("age", P.gt(200)).out(), __.out().out().out()).values("age").limit(5).to_list()',
    "g.v().out().out().limit(300000).count().next()",
]


@pytest.mark.parametrize("query", QUERIES)
def test_first_answers_run_under_the_default_limits(dense, query):
    g, ages, edges, out = dense
    assert g.execute(query) == expected(query, ages, edges, out)


@pytest.mark.parametrize("query", QUERIES[1:3])
def test_first_answers_are_the_same_every_way_a_script_runs(dense, query):
    g, ages, edges, out = dense
    want = expected(query, ages, edges, out)
    assert g.execute(query, atomic=True) == want
    assert g.query(query) == want
    assert g.dry_run(query).result == want


def test_the_whole_frontier_is_still_refused(dense):
    g = dense[0]
    with pytest.raises(kw.KnotwardenError, match="max_traversers|max_operations"):
        g.execute("g.v().out().out().out().fold().next()")


def test_a_step_that_writes_runs_the_whole_batch(dense):
    # A write between the start and the limit sees every walker, as a
    # whole-batch run does: the limits refuse it, and nothing is written.
    g = dense[0]
    with pytest.raises(kw.KnotwardenError, match="max_traversers|max_operations"):
        g.execute('g.v().out().out().out().property("seen", 1).limit(1).iterate()')
    assert g.execute('g.v().has("seen").count().next()') == 0


# Map steps that make one value of each element, their first answers
# taken after a start and 0-3 moves: each answer is the same map of the
# element the whole-batch order puts there, mapped alone.
MAP_STEPS = {
    "vertices": ["value_map()", 'value_map(true, "age")', "element_map()", "label()", "id()",
                 'project("a", "n").by("age").by(__.out().count())', 'properties("age").value()',
                 "properties().key()", "local(__.out().count())", "map(__.out().id())", 'as("x").select("x")',
                 'as("x").select("x").id()', 'as("x").select("x").by("age")', 'as("x").as("y").select("x", "y").by(T.id)',
                 "value_map().select(Column.keys)", 'element_map("age").select(Column.values)'],
    "edges": ["value_map()", "element_map()", 'project("w").by("weight")', 'properties().value()',
              "map(__.in_v().id())", "local(__.both_v().count())", "label()", 'as("x").select("x").out_v().id()',
              "value_map().select(Column.values)"],
}
TERMINALS = [("next()", slice(0, 1)), ("limit(3).to_list()", slice(0, 3)), ("range(40, 43).to_list()", slice(40, 43))]


def mapped_first_answers():
    """(start, moves, map step, terminal) from their dimensions."""
    for hops in range(4):
        for step in MAP_STEPS["vertices"]:
            for terminal in TERMINALS:
                yield "v()" + ".out()" * hops, hops, step, terminal
    for step in MAP_STEPS["edges"]:
        for terminal in TERMINALS:
            yield "e()", None, step, terminal
            yield "v().out().out_e()", 1, step, terminal


@pytest.mark.parametrize("start, hops, step, terminal", mapped_first_answers())
def test_first_answers_of_a_map_step_are_those_of_each_element_alone(dense, start, hops, step, terminal):
    g, _, _, out = dense
    tail, taken = terminal
    if hops is None:
        elements = [f'e("{i}")' for i in g.execute("g.e().range(0, 43).id().to_list()")[taken]]
    elif start.endswith("out_e()"):
        firsts = g.execute(f"g.{start}.range(0, 43).id().to_list()")[taken]
        elements = [f'e("{i}")' for i in firsts]
    else:
        elements = [f'v("{v}")' for v in walks(out, range(VERTICES), hops)[taken]]
    want = [g.execute(f"g.{e}.{step}.next()") for e in elements]
    if tail == "next()":
        want = want[0]
    query = f"g.{start}.{step}.{tail}"
    assert g.execute(query) == want
    assert g.execute(query, atomic=True) == want
    assert g.dry_run(query).result == want


@pytest.mark.parametrize("step", ['project("a").by({})', 'as("x").select("x").by({})', 'path().by({})',
                                  'as("x").out().as("y").select("x", "y").by(T.id).by({})'])
@pytest.mark.parametrize("child", ['__.property("seen", 1).id()', '__.aggregate("kept").count()'])
def test_a_map_step_whose_child_writes_runs_the_whole_batch(dense, step, child):
    # A by() child that writes or keeps a side effect sees every walker, as
    # a whole-batch run does: the limits refuse it, and nothing is written.
    g = dense[0]
    with pytest.raises(kw.KnotwardenError, match="max_traversers|max_operations"):
        g.execute(f'g.v().out().out().out().{step.format(child)}.limit(1).iterate()')
    assert g.execute('g.v().has("seen").count().next()') == 0


def walkers_after(out, ages, hops, keep):
    """How many walkers stand at each vertex after `hops` moves from the
    vertices `keep` admits."""
    count = [1 if keep(a) else 0 for a in ages]
    for _ in range(hops):
        nxt = [0] * len(count)
        for v, n in enumerate(count):
            if n:
                for d, _ in out[v]:
                    nxt[d] += n
        count = nxt
    return count


def test_a_three_hop_reduction_stays_bulked_under_the_default_limits(dense):
    # Over a hundred million paths, a frontier of at most one record per
    # vertex: the sum and the extremes run where one traverser per path
    # would pass traversal.max_traversers.
    g, ages, _, out = dense
    count = walkers_after(out, ages, 3, lambda a: a < 10)
    assert sum(count) > 10_000_000
    reached = [ages[v] for v, n in enumerate(count) if n]
    assert g.execute('g.v().has("age", P.lt(10)).out().out().out().values("age").sum().next()') == sum(
        n * a for n, a in zip(count, ages)
    )
    assert g.execute('g.v().has("age", P.lt(10)).out().out().out().values("age").max().next()') == max(reached)
    assert g.execute('g.v().has("age", P.lt(10)).out().out().out().values("age").min().next()') == min(reached)


def chains_with_filters(count, seed):
    """Chains of three moves with age filters between them, from their
    dimensions: each move out, in or both; after each move perhaps a
    comparison of the age; a reduction or a count at the end."""
    rng = random.Random(seed)
    for _ in range(count):
        moves = [rng.choice(["out", "in", "both"]) for _ in range(3)]
        filters = [rng.choice([None, ("gt", rng.randrange(10, 70)), ("lt", rng.randrange(10, 70))]) for _ in moves]
        filters[0] = filters[0] or ("gt", rng.randrange(10, 70))  # at least one filter between two moves
        yield moves, filters, rng.choice(["count", "sum", "max", "dedup"])


def test_a_filter_between_moves_keeps_the_frontier_bulked(dense):
    # A filter between two moves passes the walkers the first one made:
    # they merge before the next move as without the filter, so the chain
    # answers under the default limits though its paths are many millions.
    g, ages, edges, out = dense
    into = [[] for _ in range(VERTICES)]
    for s, d, _ in edges:
        into[d].append(s)
    lists = {"out": [[d for d, _ in lst] for lst in out], "in": into}
    lists["both"] = [o + i for o, i in zip(lists["out"], into)]
    passes = {"gt": lambda a, k: a > k, "lt": lambda a, k: a < k}
    many = 0
    for moves, filters, terminal in chains_with_filters(12, 1105):
        script = "g.v()"
        walkers = [1] * VERTICES
        for move, f in zip(moves, filters):
            script += f".{move}()"
            nxt = [0] * VERTICES
            for v, n in enumerate(walkers):
                if n:
                    for d in lists[move][v]:
                        nxt[d] += n
            walkers = nxt
            if f:
                script += f'.has("age", P.{f[0]}({f[1]}))'
                walkers = [n if passes[f[0]](ages[v], f[1]) else 0 for v, n in enumerate(walkers)]
        many += sum(walkers) > 10_000_000
        reached = [ages[v] for v, n in enumerate(walkers) if n]
        script, want = {
            "count": (script + ".count().next()", sum(walkers)),
            "sum": (script + '.values("age").sum().next()', sum(n * a for n, a in zip(walkers, ages))),
            "max": (script + '.values("age").max().to_list()', [max(reached)] if reached else []),
            "dedup": (script + ".dedup().count().next()", len(reached)),
        }[terminal]
        assert g.execute(script) == want, script
    assert many >= 6


def test_a_group_count_after_three_hops_stays_bulked_under_the_default_limits(dense):
    # The same hundred million paths counted by the age they end at: each
    # vertex reached is read once, with its walkers as its bulk.
    g, ages, _, out = dense
    count = walkers_after(out, ages, 3, lambda a: a < 10)
    expected = {}
    for v, n in enumerate(count):
        if n:
            expected[ages[v]] = expected.get(ages[v], 0) + n
    assert g.execute('g.v().has("age", P.lt(10)).out().out().out().group_count().by("age").next()') == expected


@pytest.fixture(scope="module")
def hubbed(tmp_path_factory):
    # The first vertex reaches 6,000 others, each once: the first pass of a
    # loop from every vertex does not merge, and its third pass stands at
    # over ten million walks.
    path = tmp_path_factory.mktemp("hubbed") / "hubbed.graphml"
    edges, ages = hubbed_graphml(path)
    n = len(ages)
    out = [[] for _ in range(n)]
    for s, d in edges:
        out[s].append((d, None))
    for lst in out:
        lst.reverse()
    return kw.Graph.from_graphml(str(path)), out, ages


@pytest.mark.parametrize(
    "query, hops, take",
    [
        ("g.v().repeat(__.out()).times(3).limit(5).id().to_list()", 3, slice(0, 5)),
        ("g.v().repeat(__.out()).times(2).range(3, 9).id().to_list()", 2, slice(3, 9)),
    ],
)
def test_first_answers_after_a_loop_run_under_the_default_limits(hubbed, query, hops, take):
    g, out, _ = hubbed
    want = [str(v) for v in walks(out, range(len(out)), hops)[take]]
    assert g.execute(query) == want
    assert g.execute(query, atomic=True) == want
    assert g.dry_run(query).result == want
    assert g.execute("g.v().repeat(__.out()).times(2).next().id") == str(walks(out, range(len(out)), 2)[0])
    with pytest.raises(kw.KnotwardenError, match="max_traversers|max_operations"):
        g.execute("g.v().repeat(__.out()).times(3).fold().next()")


LOOP_TESTS = {
    "older": ('__.has("age", P.gt(60))', lambda out, ages, v: ages[v] > 60),
    "younger": ('__.has("age", P.lt(30))', lambda out, ages, v: ages[v] < 30),
    "reaches an elder": ('__.out().has("age", P.gt(75))', lambda out, ages, v: any(ages[d] > 75 for d, _ in out[v])),
}


def loop_answers(out, ages, body_filter, bound, bound_first, emit, emit_first, passes):
    """The answers of a loop from every vertex in the whole-batch order when
    no pass merges: pass after pass, each pass's answers in the order of its
    outputs (a generator: a limit takes what it needs)."""
    def leaves(v, d):
        return d >= passes if bound == "times" else LOOP_TESTS[bound][1](out, ages, v)

    def emits(v):
        return emit == "all" or LOOP_TESTS[emit][1](out, ages, v)

    frontier, d = list(range(len(out))), 0
    while frontier:
        if bound_first or (emit and emit_first):
            kept = []
            for v in frontier:
                if bound_first and leaves(v, d):
                    yield v
                    continue
                if emit and emit_first and emits(v):
                    yield v
                kept.append(v)
            frontier = kept
        d += 1
        nxt = []
        for v in frontier:
            for w, _ in out[v]:
                if body_filter and not ages[w] > 20:
                    continue
                if not bound_first and leaves(w, d):
                    yield w
                    continue
                if emit and not emit_first and emits(w):
                    yield w
                nxt.append(w)
        frontier = nxt


def loop_forms(count, seed):
    """Loops drawn from their dimensions: the body, the bound (times(k) or
    until a test, before or after the body), what they emit (nothing,
    everything or what passes a test, before or after the body) and the
    limit after them."""
    rng = random.Random(seed)
    for _ in range(count):
        form = {
            "body_filter": rng.random() < 0.5,
            "bound": rng.choice(["times", *LOOP_TESTS]),
            "bound_first": rng.random() < 0.5,
            "emit": rng.choice([None, "all", *LOOP_TESTS]),
            "emit_first": rng.random() < 0.5,
            "passes": rng.randrange(1, 4),
        }
        yield form, rng.choice([1, 10, 40]), rng.randrange(0, 20)


def loop_script(form, skip, take, start="v()", body=None):
    body = body or ('__.out().has("age", P.gt(20))' if form["body_filter"] else "__.out()")
    bound = f'times({form["passes"]})' if form["bound"] == "times" else f'until({LOOP_TESTS[form["bound"]][0]})'
    emit = "" if form["emit"] is None else "emit()" if form["emit"] == "all" else f'emit({LOOP_TESTS[form["emit"]][0]})'
    before = [m for m, first in ((bound, form["bound_first"]), (emit, form["emit_first"])) if m and first]
    after = [m for m, first in ((bound, form["bound_first"]), (emit, form["emit_first"])) if m and not first]
    chain = "".join(f".{m}" for m in before) + f".repeat({body})" + "".join(f".{m}" for m in after)
    return f"g.{start}{chain}.range({skip}, {skip + take}).id().to_list()"


def test_generated_loops_answer_under_the_default_limits(hubbed):
    # The first vertex reaches 6,000 others, each once: no pass from every
    # vertex merges, and a loop's later passes stand at millions of walks
    # that only the first answers are taken from.
    g, out, ages = hubbed
    for form, take, skip in loop_forms(24, 2105):
        script = loop_script(form, skip, take)
        args = (form["body_filter"], form["bound"], form["bound_first"], form["emit"], form["emit_first"],
                form["passes"])
        want = [str(v) for v in islice(loop_answers(out, ages, *args), skip, skip + take)]
        assert g.execute(script) == want, script
        assert g.execute(script, atomic=True) == want, script
        assert g.dry_run(script).result == want, script


def id_lists(count, seed):
    """Lists of ids to start a loop from: repeats, ids no vertex has, the
    hub, a few or a thousand."""
    rng = random.Random(seed)
    lists = []
    for k in range(count):
        ids = []
        for _ in range(rng.choice([1, 3, 6, 1000])):
            pick = rng.randrange(6)
            ids.append("nobody" if pick == 0 else "0" if pick == 1 else
                       rng.choice(ids) if pick == 2 and ids else str(rng.randrange(8000)))
        lists.append(ids)
    return lists


@pytest.mark.parametrize("ids", id_lists(8, 2105))
@pytest.mark.parametrize("loop", ["repeat(__.out()).times(2).limit(9)", "repeat(__.out()).emit().times(3).range(4, 12)",
                                  'repeat(__.out()).until(__.has("age", P.gt(60))).limit(7)'])
def test_a_loop_after_a_list_of_ids_answers_as_its_whole_start(hubbed, ids, loop):
    """A loop takes a list of ids as it needs them, each id named more than
    once merged at its first place: the answers are those of the same loop
    after the whole start, every way a script runs."""
    g, _, _ = hubbed
    listed = "[" + ", ".join(f'"{i}"' for i in ids) + "]"
    assert_loop_answers_as_after_its_whole_start(g, f"v({listed})", loop)


def assert_loop_answers_as_after_its_whole_start(g, start, loop, answers=False):
    """`loop` after `start` gives the ids of the same loop after the whole
    start (made whole by fold().unfold()), every way a script runs; with
    `answers`, some."""
    want = g.execute(f"g.{start}.fold().unfold().{loop}.id().to_list()")
    query = f"g.{start}.{loop}.id().to_list()"
    assert want or not answers
    assert g.execute(query) == want
    assert g.execute(query, atomic=True) == want
    assert g.dry_run(query).result == want


@pytest.mark.parametrize("start", ["e()", "listed"])
@pytest.mark.parametrize("loop", ["repeat(__.in_v().out_e()).times(2).limit(9)",
                                  "repeat(__.in_v().out_e()).emit().times(3).range(4, 12)",
                                  'repeat(__.out_v().in_e()).until(__.in_v().has("age", P.gt(60))).limit(7)',
                                  'emit(__.out_v().has("age", P.lt(9))).repeat(__.in_v().out_e()).times(2).limit(6)'])
def test_a_loop_over_edges_takes_its_start_as_it_needs_it(hubbed, start, loop):
    """A loop whose body steps from each edge to an end and on to its edges
    takes the edges of e() as it needs them: the answers are those of the
    same loop after the whole start, every way a script runs."""
    g, _, _ = hubbed
    if start == "listed":  # ids named twice, one no edge has
        a, b = g.execute("g.e().range(5000, 5001).id().next()"), g.execute("g.e().range(70000, 70001).id().next()")
        start = f'e("{a}", "nobody", "{a}", "{b}")'
    assert_loop_answers_as_after_its_whole_start(g, start, loop, answers=True)


@pytest.mark.parametrize("start", ["v().out()", 'v().has("age", P.lt(20)).in()', "e().in_v()", "v().out_e().in_v().out()",
                                   'v("0", "0", "5").out()'])
@pytest.mark.parametrize("loop", ["repeat(__.out()).times(2).limit(9)", "repeat(__.out()).emit().times(3).range(4, 12)",
                                  'repeat(__.in()).until(__.has("age", P.gt(60))).limit(7)'])
def test_a_loop_after_moves_takes_its_start_as_it_needs_it(hubbed, start, loop):
    """A loop after moves from its start takes what the moves reach as it
    needs it: as it comes where the head of it shows the loop would not
    merge it, else the whole of it merged. The answers are those of the
    same loop after the whole start, every way a script runs."""
    g, _, _ = hubbed
    assert_loop_answers_as_after_its_whole_start(g, start, loop, answers=True)


MERGING_STARTS = ["v().out().out()", 'v().out().has("age", P.gt(20)).in()', "v().in().out()",
                  'v("0", "7", "0").out().out()', 'v().has("age", P.lt(60)).out_e().in_v().out()']


@pytest.fixture(scope="module")
def meshed_file(tmp_path_factory):
    # Eight edges out of each of 1,500 vertices to random others: two moves
    # from every vertex repeat their walkers from the first thousands on.
    rng = random.Random(1051)
    n = 1500
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="age" for="node" attr.name="age" attr.type="long"/>', '<graph edgedefault="directed">']
    lines += [f'<node id="{i}"><data key="age">{rng.randrange(80)}</data></node>' for i in range(n)]
    lines += [f'<edge source="{s}" target="{rng.randrange(n)}"/>' for s in range(n) for _ in range(8)]
    lines.append("</graph></graphml>")
    path = tmp_path_factory.mktemp("meshed") / "meshed.graphml"
    path.write_text("\n".join(lines), encoding="utf-8")
    return str(path)


@pytest.fixture(scope="module")
def meshed(meshed_file):
    return kw.Graph.from_graphml(meshed_file)


def test_generated_loops_after_moves_that_merge_answer_as_after_their_whole_start(meshed):
    """Starts of one or two moves whose head repeats enough walkers for the
    loop to merge them, before loops drawn from their dimensions and a
    limit: the answers (each as many times as its bulk), their order and
    their count are those of the same loop after the whole start, with the
    optimizer on and off, every way a script runs."""
    g = meshed
    rng = random.Random(1051)
    for form, _, _ in loop_forms(16, 1105):
        # Far enough into the answers for the bulks of the first walkers
        # to show.
        start, skip, take = rng.choice(MERGING_STARTS), rng.randrange(0, 3000), rng.choice([5, 2000])
        rest = loop_script(form, skip, take).removeprefix("g.v()")
        want = g.execute(f"g.{start}.fold().unfold(){rest}")
        for source in ("g", 'g.with("optimizer.disabled", ["all"])'):
            for query, expected in ((f"{source}.{start}{rest}", want),
                                    (f"{source}.{start}{rest}".replace(".id().to_list()", ".count().next()"),
                                     len(want))):
                assert g.execute(query) == expected, query
                assert g.execute(query, atomic=True) == expected, query
                assert g.dry_run(query).result == expected, query


# Moves before a loop, and loop bodies: moves and filters the loop pulls
# over, a side effect that keeps it whole, a test that fails on the few
# vertices of one age.
START_MOVES = ["out()", "in()", "both()", "out_e().in_v()", 'out().has("age", P.gt(20))']
FED_BODIES = ["__.out()", '__.out().has("age", P.gt(20))', "__.in()", '__.out().aggregate("x")',
              '__.out().where(__.values("age").math("10 / (_ - 79)").is(P.gt(-100)))']


def outcome(run):
    """A run's answer, or the cause of its failure (where the steps stand
    differs between a script and its whole-batch form)."""
    try:
        return run()
    except kw.KnotwardenError as e:
        return "fails: " + str(e).partition("Caused by:")[2]


def ceiling(answer):
    """Whether a run met a limit or the bulk ceiling, which a run that
    stops at what it needs may not reach."""
    return isinstance(answer, str) and any(
        text in answer for text in ("Resource limit", "too large to count", "bulk.max_expansion"))


def test_generated_fed_loops_answer_as_the_whole_batch(meshed, hubbed):
    """Starts of one to three moves before loops drawn from their
    dimensions (body, bound, emit) and a range or next(): answers, their
    order and bulks, or the failure, as after the whole start, and as the
    whole batch gives them where it stays under the limits (a step between
    the loop and the range: the loop runs whole), on a graph whose moves
    merge and on one whose first vertex is a hub, with the optimizer on and
    off, every way a script runs."""
    rng = random.Random(2105)
    starts = ["v()", 'v().has("age", P.lt(60))', 'v("0", "7", "0")']
    for (form, take, skip), g in product(loop_forms(20, 3105), (meshed, hubbed[0])):
        moves = ".".join(rng.choice(START_MOVES) for _ in range(rng.randrange(1, 4 if g is meshed else 3)))
        start = f"{rng.choice(starts)}.{moves}"
        loop = loop_script(form, skip, take, body=rng.choice(FED_BODIES)).removeprefix("g.v()")
        loop, _, end = loop.partition(".range(")
        end = rng.choice([f".range({end}", ".next()", ".range(20000, 20010).id().to_list()"])
        source = 'g.with("traversal.threads", 1)'
        fed = outcome(lambda: g.execute(f"{source}.{start}.fold().unfold(){loop}{end}"))
        whole = outcome(lambda: g.execute(f"{source}.{start}.fold().unfold(){loop}.identity(){end}"))
        if not ceiling(whole):
            assert fed == whole, (start, loop, end)
        if ceiling(fed):
            continue
        for source in ("g", 'g.with("optimizer.disabled", ["all"])'):
            query = f"{source}.{start}{loop}{end}"
            assert outcome(lambda: g.execute(query)) == fed, query
            assert outcome(lambda: g.execute(query, atomic=True)) == fed, query
            assert outcome(lambda: g.dry_run(query).result) == fed, query


def test_merging_passes_after_moves_answer_as_the_whole_batch(meshed):
    """Loops of one to three passes, emitting or not, after one to three
    moves whose walkers merge, and next() or a range at the first answers,
    in the middle of them or over the last (each walker's bulk shows in
    where the later answers stand): the answers and their bulks are those
    of the whole batch, every way a script runs."""
    g = meshed
    rng = random.Random(4105)
    for hops, passes, emit in product(range(1, 4), range(1, 4), ("", ".emit()")):
        start = "v()." + ".".join(rng.choice(["out()", "in()", "out_e().in_v()"]) for _ in range(hops))
        loop = f".repeat({rng.choice(FED_BODIES[:3])}).times({passes}){emit}"
        total = g.execute(f"g.{start}.fold().unfold(){loop}.count().next()")
        for end in (".next()", ".range(0, 5)", f".range({total // 2}, {total // 2 + 20})",
                    f".range({total - 3}, {total + 3})"):
            want = g.execute(f"g.{start}.fold().unfold(){loop}.identity(){end}")
            query = f"g.{start}{loop}{end}"
            assert g.execute(query) == want, query
            assert g.execute(query, atomic=True) == want, query
            assert g.dry_run(query).result == want, query


def test_a_loop_after_moves_holds_its_merged_start_inside_the_memory_limit(meshed, meshed_file):
    """The start of a loop after moves, merged after each move, under
    memory limits from below what it holds to above: each run answers as
    after the whole start or fails with the limit's own error, every way a
    script runs; once it answers it answers under every larger limit, and
    the memory the runs grow stays bounded."""
    from test_hostile_escapes import MIB, run_with_peak
    loop = ".repeat(__.out()).times(1).range(3000, 3005).id().to_list()"
    want = meshed.execute(f"g.v().out().out().fold().unfold(){loop}")
    limits = [1, 2, 3, 4, 6, 8, 12, 64]
    printed, peak = run_with_peak(f"""
g = kw.Graph.from_graphml({meshed_file!r})
for limit in {limits}:
    query = 'g.with("memory.limit", ' + str(limit * MIB) + ').v().out().out(){loop}'
    for run in (lambda: g.execute(query), lambda: g.execute(query, atomic=True), lambda: g.dry_run(query).result):
        try:
            print(repr(run()))
        except kw.KnotwardenError as e:
            print(repr("'memory.limit' exceeded (limit " + str(limit * MIB) + "," in str(e)))
""")
    rows = [printed[i:i + 3] for i in range(0, len(printed), 3)]
    assert len(rows) == len(limits), printed
    answered = []
    for limit, row in zip(limits, rows):
        assert len(set(row)) == 1, (limit, row)
        assert row[0] in (repr(want), "True"), (limit, row)
        answered.append(row[0] == repr(want))
    # Refused below what the start holds (its elements, then at each move
    # the walkers it reached beside the frontier's table: past 1 MiB, the
    # head the merge decides from made a part of a list at a time),
    # answered above it, never back.
    assert not answered[0] and answered[-1], list(zip(limits, answered))
    assert answered == sorted(answered), list(zip(limits, answered))
    # The sanitizers' own bookkeeping aside, nothing near the unmerged
    # paths of the start (some 100,000 traversers) stays held.
    assert peak < 64 * MIB, peak


def loops_that_may_refuse_their_walkers():
    """Loops whose body or tests may refuse what reaches them (in() on an
    edge, in_v() on a vertex): every start of vertices, of edges or of both,
    emit() before the body, after it or none, a body of vertex moves or of
    edge moves, until() or times() before or after it, a limit or a first answer."""
    feeds = ["g.v()", "g.e()", "g.v().union(__.identity(), __.out_e())"]
    emits = ["none", "before", "after"]
    bodies = ["__.in().out()", "__.in_v().out_e()"]
    bounds = ['until(__.has("age", P.gt(4)))', "times(2)"]
    for feed in feeds:
        for emit in emits:
            for body in bodies:
                for bound, bound_first in product(bounds, (False, True)):
                    loop = (f"{bound}." if bound_first else "") + ("emit()." if emit == "before" else "")
                    loop += f"repeat({body})" + ("" if bound_first else f".{bound}")
                    loop += ".emit()" if emit == "after" else ""
                    for take in (6, 1):
                        yield f"{feed}.{loop}", take


def whole_batch_answer(g, loop, take):
    """The loop's answers with nothing after it to stop at: its first
    `take` ids, or the error the whole batch raises."""
    try:
        return g.execute(f"{loop}.id().to_list()")[:take]
    except kw.KnotwardenError as error:
        return cause_of(error)


def cause_of(error):
    """What an error says caused it (the script it quotes aside)."""
    return str(error).rpartition("Caused by: ")[2]


@pytest.mark.parametrize("loop,take", list(loops_that_may_refuse_their_walkers()))
def test_a_loop_that_may_refuse_its_walkers_answers_as_the_whole_batch(loop, take):
    g = kw.Graph.tinkerpop_modern()
    want = whole_batch_answer(g, loop, take)
    if isinstance(want, str) and any(bound in want for bound in ("Resource limit", "loop limit", "too large to count")):
        pytest.skip("the whole batch runs away: a pulled run may stay inside the bound it passes")
    query = f"{loop}.limit({take}).id().to_list()"
    for run in (lambda: g.execute(query), lambda: g.execute(query, atomic=True), lambda: g.dry_run(query).result):
        if isinstance(want, str):
            with pytest.raises(kw.KnotwardenError) as raised:
                run()
            assert cause_of(raised.value) == want
        else:
            assert run() == want
