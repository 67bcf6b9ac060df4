"""The memory total a unit's budget starts from is kept as the graph changes:
after every write it equals a walk of every record, and a commit walks only
what it wrote."""

import itertools
import random

import pytest

MIB = 1 << 20
LONG = "x" * 300

# Writes of every kind a script makes.
WRITES = [
    'g.add_v("n").property("i", 7).property("f", 0.25).property("b", true).iterate()',
    f'g.add_v("n").property("s", "{LONG}").property("l", [1, 2, "{LONG}"]).property("m", #{{a: "{LONG}"}}).iterate()',
    f'g.v().has_label("person").property("name", "{LONG}").iterate()',
    'g.v().has_label("person").property("name", [1, 2, 3]).iterate()',
    'g.v().properties("age").drop().iterate()',
    'g.v("1").add_e("knows").to(__.v("2")).property("w", "' + LONG + '").iterate()',
    'g.e().has_label("created").property("weight", "heavy").iterate()',
    'g.e().has_label("knows").drop().iterate()',
    'g.v().has_label("software").drop().iterate()',
    'g.add_v("n").property("s", "' + LONG + '").iterate(); throw "after the write"',
]
MODES = ["plain", "atomic", "dry_run"]


def run_script(g, mode, script):
    if mode == "dry_run":
        return g.dry_run(script)
    return g.execute(script, atomic=mode == "atomic")


def graph_of_blocks(kw, **options):
    # The modern graph and enough vertices besides for several blocks of slots.
    g = kw.Graph.tinkerpop_modern(**options)
    g.execute('g.inject(1).repeat(__.add_v("filler").property("p", "' + LONG + '")).times(700).iterate()',
              atomic=True)
    return g


@pytest.mark.parametrize(("first", "second", "mode"),
                         [(a, b, m) for (a, b), m in itertools.product(
                             itertools.combinations(range(len(WRITES)), 2), MODES)])
def test_the_kept_total_equals_a_walk_after_every_write(kw, run, first, second, mode):
    g = graph_of_blocks(kw, memory_limit=1 << 40)
    for index in (first, second):
        script = WRITES[index]
        _, _, walks = run(g, "memory_totals")
        try:
            run_script(g, mode, script)
        except kw.KnotwardenError as e:
            assert "after the write" in str(e)
        kept, walked, walks_after = run(g, "memory_totals")
        assert kept == walked, (script, mode)
        assert walks_after == walks, (script, mode)


@pytest.mark.parametrize("mode", ["atomic", "dry_run"])
def test_a_refused_commit_leaves_the_kept_total_a_walk(kw, run, mode):
    g = graph_of_blocks(kw, memory_limit=16 * MIB)
    script = """let s = "x"; s.pad(1048576, 'x');
                loop { g.add_v("big").property("p", s + "y").iterate(); }"""
    with pytest.raises(kw.KnotwardenError, match="memory.limit"):
        run_script(g, mode, script)
    kept, walked, walks = run(g, "memory_totals")
    assert kept == walked
    g.execute('g.add_v("after").property("s", "' + LONG + '").iterate()')
    kept, walked, walks_after = run(g, "memory_totals")
    assert kept == walked
    assert walks_after == walks


def test_an_import_leaves_the_kept_total_a_walk(kw, run, tmp_path):
    path = str(tmp_path / "modern.graphml")
    kw.Graph.tinkerpop_modern().export_graphml(path)
    g = kw.Graph(memory_limit=1 << 40)
    g.execute('g.add_v("before").property(T.id, "1").property("s", "' + LONG + '").iterate()')
    # Refused (the id is taken), then taken whole once it is free.
    for step in ["import", 'g.v("1").drop().iterate()', "import",
                 'g.v("1").property("name", "' + LONG + '").iterate()']:
        if step == "import":
            try:
                g.import_graphml(path)
            except kw.KnotwardenError as e:
                assert "already exists" in str(e)
        else:
            g.execute(step, atomic=True)
        kept, walked, _ = run(g, "memory_totals")
        assert kept == walked, step
    assert g.execute("g.v().count().next()") == 6


def test_one_vertex_commits_on_a_large_graph_do_not_walk_it(kw, run):
    g = kw.Graph(memory_limit=1 << 40)
    g.execute('for i in 0..1000 { g.inject(1).repeat(__.add_v("p")).times(100).iterate(); }', atomic=True)
    assert g.execute("g.v().count().next()") == 100_000
    _, _, walks = run(g, "memory_totals")
    for mode in ["plain", "atomic", "dry_run"] * 3:
        run_script(g, mode, 'g.add_v("q").property("name", "' + LONG + '").iterate()')
    kept, walked, walks_after = run(g, "memory_totals")
    assert kept == walked
    assert walks_after == walks


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed", range(4))
def test_totals_inside_a_script_follow_its_earlier_writes(kw, run, mode, seed):
    # One script of several traversals, each measuring its budget from the
    # total inside the unit, after the writes of the traversals before it.
    rng = random.Random(seed)
    order = [rng.randrange(len(WRITES) - 1) for _ in range(6)]
    script = "; ".join(WRITES[i] for i in order) + "; g.v().count().next()"
    g = graph_of_blocks(kw, memory_limit=1 << 40)
    _, _, walks = run(g, "memory_totals")
    run_script(g, mode, script)
    kept, walked, walks_after = run(g, "memory_totals")
    assert kept == walked, script
    assert walks_after == walks, script
