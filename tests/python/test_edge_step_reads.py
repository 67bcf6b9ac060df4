"""Reads after edge steps, from scripts: edge properties and edge labels
after out_e()/in_e()/both_e() (which the graph answers from its columns and
adjacency), and the far ends other_v() finds from the vertex an edge step
left. Shapes come from their dimensions (a start, an edge step, a filter on
the edges, an end, a terminal) and each answers as the same shape run one
traverser at a time with the optimizer off and every path kept
(`where(__.path())` after each other_v()), between writes of every kind (an
edge property changed, added or removed, an edge or a vertex removed, an
edge added), plain, in failing atomic runs and in dry runs, and with the
write made inside the run that reads."""

import itertools
import random

import pytest

import knotwarden as kw

from every_way import WRITE_WAYS, runs, write_one_way, write_some_way

VERTICES = 200
EDGES = 1500


def weight(rng):
    r = rng.random()
    if r < 0.15:
        return None
    if r < 0.5:
        return rng.randrange(6) + 0.5
    return rng.randrange(6)


def build(rng):
    g = kw.Graph()
    for i in range(VERTICES):
        g.execute('g.add_v(l).property(T.id, i).property("k", k).iterate()',
                  {"l": rng.choice(["N", "M"]), "i": f"v{i}", "k": rng.randrange(9)})
    for j in range(EDGES):
        # Skewed sources, parallel edges and self-loops.
        s = f"v{int(VERTICES * rng.random() ** 3)}"
        d = s if rng.random() < 0.03 else f"v{rng.randrange(VERTICES)}"
        g.execute('g.add_e(l).from(__.v(s)).to(__.v(d)).property(T.id, j).iterate()',
                  {"l": rng.choice(["a", "b"]), "s": s, "d": d, "j": f"e{j}"})
        w = weight(rng)
        if w is not None:
            g.execute('g.e(j).property("w", x).iterate()', {"j": f"e{j}", "x": w})
    return g


STARTS = ['v()', 'v().has_label("N")', 'v().out()', 'e().in_v()', 'v("v0", "v1", "v0")']
EDGE_STEPS = ['out_e()', 'in_e()', 'both_e()', 'out_e("a")', 'both_e("b")']
EDGE_FILTERS = ['', '.has_label("a")', '.has("w", P.lt(3))', '.has("w")', '.has_label("b").has("w", P.gte(1))']
ENDS = ['', '.other_v()', '.in_v()', '.out_v()', '.other_v().has_label("M")', '.other_v().out()']
ON_EDGES = ['values("w").sum()', 'values("w").mean()', 'values("w").min()', 'values("w").max()',
            'values("w").fold()', 'count()', 'order().by("w", Order.desc).limit(4).id().fold()',
            'group_count().by("w")', 'dedup().count()', 'label().fold()', 'values("w").limit(7).fold()']
ON_VERTICES = ['values("k").sum()', 'values("k").mean()', 'count()', 'dedup().id().fold()',
               'group_count().by("k")', 'id().limit(9).fold()', 'values("k").max()']


def shapes(rng, n):
    every = list(itertools.product(STARTS, EDGE_STEPS, EDGE_FILTERS, ENDS))
    for start, step, filt, end in rng.sample(every, n):
        terminal = rng.choice(ON_VERTICES if end else ON_EDGES)
        chain = f"{start}.{step}{filt}{end}.{terminal}"
        # The same shape with every path kept and nothing merged.
        whole = chain.replace(".other_v()", ".other_v().where(__.path())")
        yield (f"g.{chain}.to_list()",
               f'g.with("optimizer.disabled", ["all"]).with_sack(0).{whole}.to_list()')


def close(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and abs(a - b) <= 1e-9 * max(1.0, abs(a))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    return a == b


def answer(run, script):
    try:
        return ("value", run(script))
    except kw.KnotwardenError as e:
        return ("error", str(e).splitlines()[-1])


def random_write(rng):
    """A script that changes the edges' reads: a weight changed or added,
    one removed, an edge removed or added, a vertex removed."""
    e, v = f"e{rng.randrange(EDGES)}", f"v{rng.randrange(VERTICES)}"
    return rng.choice([
        f'g.e("{e}").property("w", {rng.randrange(6) + 0.25}).iterate()',
        f'g.e("{e}").property("w", {rng.randrange(6)}).iterate()',
        f'g.e("{e}").properties("w").drop().iterate()',
        f'g.e("{e}").drop().iterate()',
        f'g.add_e("a").from(__.v("{v}")).to(__.v("v{rng.randrange(VERTICES)}")).property("w", 2).iterate()',
        f'g.v("{v}").drop().iterate()',
    ])


@pytest.mark.parametrize("seed", [1, 2])
def test_edge_shapes_answer_as_one_traverser_with_whole_paths(seed):
    rng = random.Random(105 + seed)
    g = build(rng)
    for round in range(6):
        for script, reference in shapes(rng, 14):
            run = rng.choice(runs(g))
            got, want = answer(run, script), answer(g.execute, reference)
            assert got[0] == want[0] and close(got[1], want[1]), (round, script, got, want)
        write_some_way(rng, g, random_write(rng))


@pytest.mark.parametrize("atomic", [True, False])
def test_a_run_reads_the_edges_it_wrote(atomic):
    rng = random.Random(7)
    g = build(rng)
    for script, reference in shapes(rng, 24):
        write = random_write(rng) + "; "
        want = answer(lambda s: g.dry_run(s).result, write + reference)
        if atomic:
            got = answer(lambda s: g.execute(s, atomic=True), write + script)  # keeps its write
        else:
            got = answer(lambda s: g.dry_run(s).result, write + script)
        assert got[0] == want[0] and close(got[1], want[1]), (write, script, got, want)


def test_other_v_keeps_no_path_before_its_edge_step():
    """Before its edge step, other_v() keeps no path: the vertices merge,
    so a frontier far larger than the limit on traversers is never made."""
    g = kw.Graph()
    g.execute('for i in 0..30 { g.add_v("N").property(T.id, `v${i}`).property("k", i).iterate(); }')
    g.execute('for i in 0..30 { for j in 0..30 { g.add_e("a").from(__.v(`v${i}`)).to(__.v(`v${j}`)).iterate(); } }')
    limited = 'g.with("traversal.max_traversers", 20000).v().out().out().both_e().other_v()'
    for run in runs(g):
        assert run(limited + '.values("k").max().next()') == 29
        assert run(limited + '.count().next()') == 30 ** 4 * 2
    # Where a later step reads the path, every path is kept, as before.
    with pytest.raises(kw.KnotwardenError, match="max_traversers"):
        g.execute(limited + '.path().count().next()')


def test_distinct_edges_after_edge_steps_answer_as_one_traverser():
    """dedup() right after an edge step (with or without filters on the
    edges): each edge once, in the order the walk first reaches it, counted,
    listed, reduced or cut by a limit; a both_e() reaches an edge from both
    ends, a self-loop twice, and merged walkers reach one edge with a bulk."""
    rng = random.Random(1051)
    g = build(rng)
    terminals = ['dedup().count()', 'dedup().id().fold()', 'dedup().values("w").sum()', 'dedup().limit(3).id().fold()']
    every = list(itertools.product(STARTS, EDGE_STEPS, EDGE_FILTERS, terminals))
    for start, step, filt, terminal in rng.sample(every, 60):
        chain = f"{start}.{step}{filt}.{terminal}"
        script = f"g.{chain}.to_list()"
        want = answer(g.execute, f'g.with("optimizer.disabled", ["all"]).with_sack(0).{chain}.to_list()')
        for run in runs(g):
            got = answer(run, script)
            assert got[0] == want[0] and close(got[1], want[1]), (script, got, want)


# Reads of an edge key after a move in each direction, from enough walkers
# that the graph lays the key's column out along the lists it walks.
ALONG_STARTS = ['v()', 'v().out()', 'v().in()', 'v().has_label("N").both()']
ALONG_STEPS = ['in_e()', 'out_e()', 'both_e()', 'in_e("a")']
ALONG_FILTERS = ['', '.has("w", P.lt(3))', '.has("w", P.gte(1.5))']
ALONG_ENDS = ['sum()', 'mean()', 'min()', 'max()']


@pytest.mark.parametrize("kind", ["weight", "remove", "drop_edge", "add_edge", "drop_vertex"])
def test_reads_along_the_lists_follow_every_write(kind):
    """Each shape is read once (which lays the column out along the lists),
    then after a write of one kind made plainly, in an atomic run that fails
    and in a dry run, and inside the run that writes (atomic and dry run):
    every answer is the one-traverser run's on the records."""
    rng = random.Random(f"along-{kind}")
    g = build(rng)
    shapes = [f"{s}.{st}{f}.values(\"w\").{e}" for s, st, f, e in
              itertools.product(ALONG_STARTS, ALONG_STEPS, ALONG_FILTERS, ALONG_ENDS)]
    shapes = rng.sample(shapes, 16)

    def write():
        e, v = f"e{rng.randrange(EDGES)}", f"v{rng.randrange(VERTICES)}"
        return {
            "weight": f'g.e("{e}").property("w", {rng.randrange(6) + 0.125}).iterate()',
            "remove": f'g.e("{e}").properties("w").drop().iterate()',
            "drop_edge": f'g.e("{e}").drop().iterate()',
            "add_edge": f'g.add_e("a").from(__.v("{v}")).to(__.v("v{rng.randrange(VERTICES)}")).property("w", 4.5).iterate()',
            "drop_vertex": f'g.v("{v}").drop().iterate()',
        }[kind]

    def check(read):
        for chain in shapes:
            script = f"g.{chain}.to_list()"
            want = answer(g.execute, f'g.with("optimizer.disabled", ["all"]).with_sack(0).{chain}.to_list()')
            got = answer(read, script)
            assert got[0] == want[0] and close(got[1], want[1]), (kind, script, got, want)

    check(g.execute)
    for way in WRITE_WAYS:
        write_one_way(g, write(), way)
        for run in runs(g):
            check(run)
    # The write and the reads in one run: they see the write.
    for chain in shapes[:6]:
        w = write() + "; "
        want = answer(lambda s: g.dry_run(s).result,
                      w + f'g.with("optimizer.disabled", ["all"]).with_sack(0).{chain}.to_list()')
        for read in (lambda s: g.dry_run(s).result, lambda s: g.execute(s, atomic=True)):
            got = answer(read, w + f"g.{chain}.to_list()")
            assert got[0] == want[0] and close(got[1], want[1]), (kind, chain, got, want)
