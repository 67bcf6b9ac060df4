"""Scans of g.v() and g.e() with filters, counts, reduced property values and
counts per value,
from Python on a graph loaded from a file: the same answers as the same
script under a sack, which runs it one traverser at a time, run twice (the
second reads the typed columns), after writes, inside atomic runs and in dry
runs."""

import itertools
import random

import pytest

import knotwarden as kw
from every_way import seeded_graph, skewed_ends

SCANS = [
    'g.e().values("weight").sum().next()',
    'g.e().values("weight").mean().next()',
    'g.e().values("weight").min().next()',
    'g.e().values("weight").max().next()',
    'g.e().has("weight", P.gt(0.5)).count().next()',
    'g.e().has("weight", P.lt(0.25)).values("weight").sum().next()',
    'g.e().has("weight", P.gt(0.9)).to_list().map(|e| e.id)',
    'g.v().has("age", P.gt(30)).count().next()',
    'g.v().has("age", P.gt(30)).values("age").sum().next()',
    'g.v().values("age").max().next()',
    'g.v().has("age", P.lte(20)).to_list().map(|v| v.id)',
    'g.v().has("age", P.gt(30.5)).has("age", P.neq(45)).count().next()',
    'g.e().has("weight", P.neq(5)).has("weight", P.gte(0.5)).count().next()',
    'g.v().out_e().has("weight", P.gt(0.8)).to_list().map(|e| e.id)',
    'g.v().out_e().has("weight", P.gt(0.5)).values("weight").sum().next()',
    'g.v().in_e().has("weight", P.lt(0.1)).in_v().values("age").to_list()',
    'g.v().out().out_e().has("weight", P.gt(0.9)).values("weight").mean().next()',
    'g.v().values("age").group_count().next()',
    'g.v().has("age", P.gt(50)).group_count().by("age").next()',
    'g.e().has("weight", P.gt(0.98)).values("weight").group_count().next()',
    'g.e().group_count().by("weight").next()',
    # A dedup() of what a scan hands on once each, and one that drops some.
    'g.e().dedup().count().next()',
    'g.e().has("weight", P.gt(0.5)).dedup().count().next()',
    'g.e().dedup().values("weight").sum().next()',
    'g.e().has("weight", P.lt(0.25)).dedup().values("weight").mean().next()',
    'g.e().has("weight", P.gt(0.9)).dedup().to_list().map(|e| e.id)',
    'g.e().dedup().has("weight", P.gt(0.9)).to_list().map(|e| e.id)',
    'g.e().dedup().group_count().by("weight").next()',
    'g.e().dedup().by("weight").count().next()',
    'g.e().has("weight", P.gt(0.5)).dedup().by("weight").values("weight").sum().next()',
    # The edges of some labels.
    'g.e().has_label("a").values("weight").sum().next()',
    'g.e().has_label("b", "c", "b").values("weight").mean().next()',
    'g.e().has_label("c").has("weight", P.lt(0.5)).count().next()',
    'g.e().has_label("a").dedup().count().next()',
    'g.e().has_label("b").has("weight", P.gt(0.9)).to_list().map(|e| e.id)',
    'g.e().has_label("a", "c").group_count().by("weight").next()',
    'g.e().has_label("c").values("weight").min().next()',
]

WRITES = [
    'g.e().limit(3).property("weight", 5).iterate()',
    'g.e().limit(2).drop().iterate()',
    'g.v().limit(2).property("age", 1.5).iterate()',
    'g.v().has("age", P.gt(70)).drop().iterate()',
]


@pytest.fixture
def graph(tmp_path):
    return seeded_graph(tmp_path / "scan.graphml", 65, 400, 3000,
                        vertex_keys={"age": ("long", lambda rng, i: 18 + rng.randrange(60))},
                        edge_keys={"weight": ("double", lambda rng, k: round(rng.random(), 6)),
                                   "labelE": ("string", lambda rng, k: "abc"[k % 3])},
                        ends=skewed_ends(3))


def stepwise(script):
    return script.replace("g.", "g.with_sack(0).", 1)


def outcome(run, script):
    try:
        return ("value", run(script))
    except Exception as e:  # the error class and text are compared
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("scan", SCANS)
def test_scans_answer_as_one_traverser_at_a_time(graph, scan):
    expected = graph.execute(stepwise(scan))
    assert expected not in (0, [], None)
    assert graph.execute(scan) == expected
    assert graph.execute(scan) == expected


@pytest.mark.parametrize("write", WRITES)
def test_scans_after_writes_in_atomic_runs_and_dry_runs(graph, write):
    for scan in SCANS:
        expected = graph.execute(stepwise(scan))
        graph.execute(scan)  # the columns are made from here on
        dry = graph.dry_run(write + "; " + scan).result
        assert dry == graph.dry_run(write + "; " + stepwise(scan)).result, scan
        assert graph.execute(scan) == expected, scan  # the dry run left the graph as it was
    for scan in SCANS:
        before = outcome(lambda s: graph.execute(s), stepwise(scan))
        assert outcome(lambda s: graph.execute(s, atomic=True), scan) == before, scan
    graph.execute(write, atomic=True)
    for scan in SCANS:
        assert outcome(graph.execute, scan) == outcome(graph.execute, stepwise(scan)), scan
        assert outcome(graph.execute, scan) == outcome(graph.execute, stepwise(scan)), scan


def test_a_refused_value_fails_as_one_traverser_at_a_time(graph):
    graph.execute('g.v("7").property("age", "old").iterate(); g.e().limit(1).property("weight", "heavy").iterate()')
    for scan in [
        'g.v().values("age").sum().next()',
        'g.v().has("age").values("age").mean().next()',
        'g.e().values("weight").max().next()',
        'g.e().values("weight").sum().next()',
        'g.v().out_e().has("weight", P.neq(2.5)).values("weight").sum().next()',
    ]:
        for _ in range(2):
            got = outcome(graph.execute, scan)
            assert got[0] == "error", scan
            assert got == outcome(graph.execute, stepwise(scan)), scan


# Mixes of values for "w": one kind of number, several, or other values
# too; None leaves the property out.
MIXES = {
    "small ints": lambda r: r.choice([None, r.randrange(-1000, 1000)]),
    "wide ints": lambda r: r.choice([None, r.randrange(-1000, 1000), 2**62, 2**63 - 1, -2**63, 2**53 + 1]),
    "floats": lambda r: r.choice([None, r.random() * 100 - 50, -0.0, 0.0, float("inf"), 1e300, -1e300]),
    "ints and floats": lambda r: r.choice([None, r.randrange(-9, 9), r.random(), 2**53 + 1, float("-inf")]),
    "numbers and others": lambda r: r.choice([None, r.randrange(9), r.random(), "9", True]),
}

REDUCERS = ["sum", "mean", "min", "max"]


def with_w(w):
    return "" if w is None else '.property("w", w)'


def params(w, **rest):
    return rest if w is None else {**rest, "w": w}


@pytest.mark.parametrize("mix", sorted(MIXES))
def test_whole_column_reductions_answer_as_one_traverser_at_a_time(mix):
    rng = random.Random(mix)
    for _ in range(4):
        graph = kw.Graph()
        n = rng.randrange(1, 40)
        for i in range(n):
            w = MIXES[mix](rng)
            graph.execute(f'g.add_v("n").property(T.id, id){with_w(w)}.iterate()', params(w, id=str(i)))
        for j in range(rng.randrange(3 * n + 1)):
            w = MIXES[mix](rng)
            graph.execute(f'g.add_e("a").from(__.v(s)).to(__.v(d)).property(T.id, id){with_w(w)}.iterate()',
                          params(w, s=str(rng.randrange(n)), d=str(rng.randrange(n)), id=f"e{j}"))
        if n > 1:
            graph.execute('g.v(id).drop().iterate()', {"id": str(rng.randrange(n))})
        for source in ["g.v()", "g.e()"]:
            for end in [f'values("w").{reducer}()' for reducer in REDUCERS] + \
                    ['values("w").group_count()', 'group_count().by("w")']:
                scan = f'{source}.{end}.to_list()'
                expected = outcome(graph.execute, stepwise(scan))
                for _ in range(2):
                    assert outcome(graph.execute, scan) == expected, scan
                assert outcome(lambda s: graph.execute(s, atomic=True), scan) == expected, scan
                assert outcome(lambda s: graph.dry_run(s).result, scan) == expected, scan


# order().by(...) and a limit or range after a scan of v() or e(), with
# keys of every mix, ties (few distinct values) and elements without them.
TOP_MIXES = {**MIXES, "few ints": lambda r: r.choice([None, r.randrange(4), r.randrange(4)])}
TOP_STARTS = ['v()', 'e()', 'e().has_label("b")', 'e().has_label("a", "b")', 'v().has("w", P.gt(0))',
              'e().has("w", P.lt(5)).has("w", P.gt(-5))', 'e().dedup()', 'v().has("k", P.lt(2))']
TOP_ORDERS = ['order().by("w")', 'order().by("w", Order.desc)', 'order().by("w", Order.desc).by("k")',
              'order().by("k").by("w")']
TOP_TAKES = ['limit(1)', 'limit(6)', 'range(2, 9)', 'limit(500)']


def top_graph(rng, mix):
    graph = kw.Graph()
    n = rng.randrange(10, 40)

    def keyed(w, k):
        return with_w(w) + ("" if k is None else '.property("k", k)')

    def values(w, k, **rest):
        return {**params(w, **rest), **({} if k is None else {"k": k})}

    for i in range(n):
        w, k = TOP_MIXES[mix](rng), rng.choice([None, 0, 1, 2])
        graph.execute(f'g.add_v("n").property(T.id, id){keyed(w, k)}.iterate()', values(w, k, id=str(i)))
    for j in range(rng.randrange(n, 4 * n)):
        w, k = TOP_MIXES[mix](rng), rng.choice([None, 0, 1, 2])
        graph.execute(f'g.add_e(l).from(__.v(s)).to(__.v(d)).property(T.id, id){keyed(w, k)}.iterate()',
                      values(w, k, l=rng.choice("ab"), s=str(rng.randrange(n)), d=str(rng.randrange(n)), id=f"e{j}"))
    # A freed slot taken again.
    graph.execute('g.v(id).drop().iterate()', {"id": str(rng.randrange(n))})
    graph.execute('g.add_v("n").property(T.id, "again").property("w", 1).iterate()')
    return graph


@pytest.mark.parametrize("mix", sorted(TOP_MIXES))
def test_first_records_of_an_order_after_a_scan_answer_as_one_traverser_at_a_time(mix):
    rng = random.Random("top " + mix)
    graph = top_graph(rng, mix)
    ways = [lambda s: graph.execute(s), lambda s: graph.execute(s, atomic=True), lambda s: graph.query(s),
            lambda s: graph.dry_run(s).result]
    for start, order, take in itertools.product(TOP_STARTS, TOP_ORDERS, TOP_TAKES):
        for read in ['id()', 'values("w")']:
            scan = f'{start}.{order}.{take}.{read}.to_list()'
            expected = outcome(graph.execute, "g.with_sack(0)." + scan)
            assert expected[0] == "value", scan
            assert outcome(graph.execute, 'g.with("optimizer.disabled", ["all"]).' + scan) == expected, scan
            for threads in (1, 4):
                assert outcome(graph.execute, f'g.with("traversal.threads", {threads}).' + scan) == expected, scan
            for way in ways:
                assert outcome(way, "g." + scan) == expected, scan



def test_the_first_records_of_an_order_hold_no_more_than_the_whole_order(tmp_path):
    """Under a memory.limit that the whole order of the scan fits in, its
    first records fit too, however many are asked for (up to all of them),
    with keys of one kind and of two: the records kept for the first ones
    cost no more than the traversers of the whole order."""
    import re

    n = 20_000
    rng = random.Random(2027)
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="w" for="edge" attr.name="w" attr.type="double"/>',
             '<key id="k" for="edge" attr.name="k" attr.type="long"/>', '<graph edgedefault="directed">']
    lines += [f'<node id="{i}"/>' for i in range(n // 10)]
    lines += [f'<edge source="{rng.randrange(n // 10)}" target="{rng.randrange(n // 10)}"><data key="w">{rng.random()}'
              f'</data><data key="k">{rng.randrange(50)}</data></edge>' for _ in range(n)]
    lines.append("</graph></graphml>")
    path = tmp_path / "weights.graphml"
    path.write_text("\n".join(lines), encoding="utf-8")
    graph = kw.Graph.from_graphml(str(path))
    graph.set_limits(max_operations=0)
    for order in ['order().by("w")', 'order().by("k", Order.desc).by("w")']:
        whole = f'g.with("memory.limit", {{}}).e().{order}.id().fold()'
        # The least limit under which the whole order answers.
        low, high = 1 << 16, 1 << 32
        while high - low > high // 64:
            mid = (low + high) // 2
            try:
                graph.execute(whole.format(mid))
                high = mid
            except kw.KnotwardenError as e:
                assert "memory.limit" in str(e), str(e)
                low = mid
        ids = graph.execute(whole.format(high))[0]
        for take in [10, n // 5, n // 2, n - 1, n]:
            # Folded as the whole order is: a listed answer is made item by
            # item under the same budget, beside the run's traversers.
            first = f'g.with("memory.limit", {high}).e().{order}.limit({take}).id().fold()'
            for run in (graph.execute, lambda s: graph.execute(s, atomic=True), lambda s: graph.dry_run(s).result):
                try:
                    got = run(first)
                except kw.KnotwardenError as e:
                    pytest.fail(f"{first}: {re.sub(chr(10), ' ', str(e))[:300]}")
                assert got == [ids[:take]], first
