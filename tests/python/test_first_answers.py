"""First answers under the default limits of `Graph()`, on a generated
graph whose whole three-hop frontier (over a hundred million walkers) no
limit lets through: a run that wants ten answers, or one, makes what those
answers need. The answers are those of the whole-batch order, worked out
here from the same edges: vertices in file order, each vertex's edges
newest first."""

import random
from itertools import islice

import pytest

import knotwarden as kw

VERTICES = 1000
OUT_DEGREE = 50


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    rng = random.Random(105)
    ages = [rng.randrange(80) for _ in range(VERTICES)]
    edges = [(s, rng.randrange(VERTICES), rng.random()) for s in range(VERTICES) for _ in range(OUT_DEGREE)]
    rng.shuffle(edges)
    lines = [
        '<?xml version="1.0" encoding="utf-8"?>',
        '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
        '<key id="age" for="node" attr.name="age" attr.type="long"/>',
        '<key id="w" for="edge" attr.name="weight" attr.type="double"/>',
        '<graph edgedefault="directed">',
    ]
    lines += [f'<node id="{i}"><data key="age">{a}</data></node>' for i, a in enumerate(ages)]
    lines += [f'<edge source="{s}" target="{d}"><data key="w">{w!r}</data></edge>' for s, d, w in edges]
    lines.append("</graph></graphml>")
    path = tmp_path_factory.mktemp("dense") / "dense.graphml"
    path.write_text("\n".join(lines), encoding="utf-8")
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
    rng = random.Random(1105)
    n = 8000
    edges = [(0, d) for d in range(1, 6001)] + [(s, rng.randrange(n)) for s in range(1, n) for _ in range(12)]
    rng.shuffle(edges)
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<graph edgedefault="directed">']
    lines += [f'<node id="{i}"/>' for i in range(n)]
    lines += [f'<edge source="{s}" target="{d}"/>' for s, d in edges]
    lines.append("</graph></graphml>")
    path = tmp_path_factory.mktemp("hubbed") / "hubbed.graphml"
    path.write_text("\n".join(lines), encoding="utf-8")
    out = [[] for _ in range(n)]
    for s, d in edges:
        out[s].append((d, None))
    for lst in out:
        lst.reverse()
    return kw.Graph.from_graphml(str(path)), out


@pytest.mark.parametrize(
    "query, hops, take",
    [
        ("g.v().repeat(__.out()).times(3).limit(5).id().to_list()", 3, slice(0, 5)),
        ("g.v().repeat(__.out()).times(2).range(3, 9).id().to_list()", 2, slice(3, 9)),
    ],
)
def test_first_answers_after_a_loop_run_under_the_default_limits(hubbed, query, hops, take):
    g, out = hubbed
    want = [str(v) for v in walks(out, range(len(out)), hops)[take]]
    assert g.execute(query) == want
    assert g.execute(query, atomic=True) == want
    assert g.dry_run(query).result == want
    assert g.execute("g.v().repeat(__.out()).times(2).next().id") == str(walks(out, range(len(out)), 2)[0])
    with pytest.raises(kw.KnotwardenError, match="max_traversers|max_operations"):
        g.execute("g.v().repeat(__.out()).times(3).fold().next()")
