"""Chains of moves with filters between them and edge steps with their far
ends, from scripts: the same answers, in the same order, as the same chain
under a sack, which runs it one traverser at a time."""

import pytest

import knotwarden as kw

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
