"""What a host sets for a graph bounds every script on it and bounds only
that graph; hostile inputs end with bounded errors."""

import pytest
from threads import in_thread

MIB = 1 << 20

# A query of the limited graph that holds next to nothing.
SMALL = 'g.v().has_label("person").count().next()'


def fill(g, blobs, log2_size):
    """Adds `blobs` vertices, each with a string of 2^log2_size bytes."""
    g.execute(f'let s = "x"; for i in 0..{log2_size} {{ s += s; }} '
              f'for i in 0..{blobs} {{ g.add_v("blob").property("s", s + i).iterate(); }}')


@pytest.mark.parametrize("setting", [
    '"memory.limit", 4611686018427387904',
    '"memory.limit", 16777217',
    '"memory.limit", 1e18',
])
def test_a_query_cannot_raise_the_hosts_memory_limit(kw, setting):
    g = kw.Graph.tinkerpop_modern(memory_limit=16 * MIB)
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute(f'g.with({setting}).v().count().next()')
    assert "a query may lower it but not raise it" in str(e.value)
    assert "16777216" in str(e.value)
    # The host's own limit still holds the same explosion afterwards.
    with pytest.raises(kw.KnotwardenError, match="memory.limit"):
        g.execute('g.v().repeat(__.both()).times(12).path().fold().count(Scope.local).next()')


@pytest.mark.parametrize("setting", [
    '"memory.limit", 16777216',
    '"memory.limit", 8388608',
    '"memory.headroom", 0',
])
def test_a_query_may_lower_the_hosts_memory_limit(kw, setting):
    g = kw.Graph.tinkerpop_modern(memory_limit=16 * MIB)
    assert g.execute(f'g.with({setting}).v().count().next()') == 6


def test_a_lowered_limit_stops_what_the_hosts_limit_lets_through(kw):
    g = kw.Graph.tinkerpop_modern(memory_limit=64 * MIB)
    explosion = 'g{}.v().repeat(__.both()).times(6).path().fold().count(Scope.local).next()'
    assert g.execute(explosion.format("")) > 0
    with pytest.raises(kw.KnotwardenError, match=r"memory.limit' exceeded \(limit 65536"):
        g.execute(explosion.format('.with("memory.limit", 65536)'))


def test_without_a_host_limit_a_query_sets_its_own(kw):
    g = kw.Graph.tinkerpop_modern()
    assert g.execute('g.with("memory.limit", 4611686018427387904).v().count().next()') == 6


def test_a_neighbour_graphs_data_is_not_in_the_budget(kw):
    limited = kw.Graph.tinkerpop_modern(memory_limit=8 * MIB)
    assert limited.execute(SMALL) == 4
    neighbour = kw.Graph()
    fill(neighbour, 6, 22)  # 6 x 4 MiB, three times the limited graph's budget
    assert neighbour.execute('g.v().count().next()') == 6
    for _ in range(3):
        assert limited.execute(SMALL) == 4
    # The budget still bounds what the limited graph's own runs take.
    with pytest.raises(kw.KnotwardenError, match="memory.limit"):
        fill(limited, 4, 22)
    assert limited.execute(SMALL) == 4


def test_a_big_script_leaves_nothing_in_later_budgets(kw):
    limited = kw.Graph.tinkerpop_modern(memory_limit=8 * MIB)
    big = " ".join(f"fn f{i}(x) {{ x + {i} }}" for i in range(100_000)) + " f99999(1)"
    assert kw.Graph().execute(big) == 100_000
    for _ in range(3):
        assert limited.execute(SMALL) == 4
        assert in_thread(lambda: limited.execute(SMALL)) == 4


@pytest.mark.parametrize("literal", ["9" * 1_000_000, "-" + "1" * 400])
def test_an_integer_literal_past_every_float_is_refused(kw, literal):
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Graph().execute(f"let x = {literal}; x")
    text = str(e.value)
    assert "Integer literal out of range" in text
    assert " characters)" in text
    # The literal is quoted once and cut short.
    assert len(text) < 400


def test_a_large_integer_literal_within_the_floats_stays_a_float(kw):
    assert kw.Graph().execute("99999999999999999999") == 1e20


# Each wraps the value in itself again: every step copies and measures all
# of it, so the work grows with the square of the depth while the steps
# alone count a few operations each.
@pytest.mark.parametrize("script", [
    'let x = []; for i in 0..3000 { x = [x]; } 0',
    'let x = #{}; for i in 0..3000 { x = #{a: x}; } 0',
    'let x = []; for i in 0..3000 { x = [1, x, "s"]; } 0',
    'let x = []; let y = []; for i in 0..3000 { x = [x]; y = [y]; } x == y',
    'let x = []; for i in 0..3000 { x = [x]; } g.add_v("deep").property("p", x).iterate()',
])
def test_a_value_wrapped_in_itself_meets_the_operation_limit(kw, script):
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(max_operations=200_000)
    for atomic in (False, True):
        with pytest.raises(kw.KnotwardenError, match="max_operations"):
            g.execute(script, atomic=atomic)
    assert g.execute('g.v().has_label("deep").count().next()') == 0


# An explosion of paths (no bulking) as the main pipeline runs it and inside
# each step that runs a child traversal.
EXPLODE = '__.repeat(__.both()).times(T).path()'
CHILD_STEPS = [
    'v().repeat(__.both()).times(T).path().fold()',
    'v().coalesce(X.fold())',
    'v().local(X.fold())',
    'v().map(X.fold())',
    # Not X.count(): a count() right after path() skips it, so no path is
    # recorded and the walkers merge.
    'v().where(X.dedup().count().is(0))',
    'v().choose(__.constant(true), X.fold())',
    'v().union(X).fold()',
    'v().optional(X).fold()',
    'v().repeat(__.both()).times(T).path().store("x").cap("x")',
    'v().repeat(__.both()).times(T).path().aggregate("x").cap("x")',
]


@pytest.mark.parametrize("steps", CHILD_STEPS)
def test_child_traversals_meet_the_pipelines_limits(kw, steps):
    # The explosion at 12 repeats, some 200,000 paths of 13 steps, would take
    # hundreds of MiB: the limit only sets how much of it is built before the
    # stop (a quarter of a second at 16 MiB under the sanitizers, a second at
    # 64).
    g = kw.Graph.tinkerpop_modern(memory_limit=16 * MIB)
    body = steps.replace("X", EXPLODE)
    with pytest.raises(kw.KnotwardenError, match=r"'traversal.max_traversers' exceeded \(limit 1000,"):
        g.execute('g.with("traversal.max_traversers", 1000).' + body.replace("T", "8") + '.count().next()')
    with pytest.raises(kw.KnotwardenError, match=r"'memory.limit' exceeded \(limit 16777216,"):
        g.execute('g.' + body.replace("T", "12") + '.count().next()', atomic=True)


@pytest.mark.parametrize("script", [
    'for i in 0..200 { let f = 0; f = || f; } 0',
    'for i in 0..200 { let f = 0; let a = [1, 2]; f = || { a.len() + f.call() }; } 0',
    'let fs = []; for i in 0..50 { let f = 0; f = |x| f; fs.push(f); } fs.len()',
])
def test_closures_stored_in_what_they_capture_are_freed_when_the_run_ends(kw, run, script):
    g = kw.Graph()
    g.execute('1')
    before = run(g, "live_shared_cells")
    for atomic in (False, True):
        g.execute(script, atomic=atomic)
        assert run(g, "live_shared_cells") == before


# Each path() copies every object on the traverser's path, the paths that
# earlier path() steps made included, so a chain of them doubles its values
# at every step while the script counts a few operations.
PATHS_OF_PATHS = 'g{}.v("5")' + '.path()' * 40 + '.count().next()'


def test_a_chain_of_paths_meets_the_operation_limit_while_it_runs(kw):
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(max_operations=200_000)
    runs = [lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s)]
    for run in runs:
        with pytest.raises(kw.KnotwardenError, match=r"'script.max_operations' exceeded"):
            run(PATHS_OF_PATHS.format(""))
        # A caught failure leaves the script no room to go on.
        with pytest.raises(kw.KnotwardenError, match="max_operations"):
            run('try { ' + PATHS_OF_PATHS.format("") + ' } catch { } loop { }')
    # A chain the limits admit still answers.
    assert g.execute('g.v("5")' + '.path()' * 8 + '.unfold().count().next()') == 8


def test_a_path_is_weighed_before_it_is_copied(kw):
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(max_operations=200_000)
    with pytest.raises(kw.KnotwardenError, match=r"'traversal.max_materialized_bytes' exceeded \(limit 50000,"):
        g.execute(PATHS_OF_PATHS.format('.with("traversal.max_materialized_bytes", 50000)'))
    limited = kw.Graph.tinkerpop_modern(memory_limit=4 * MIB)
    limited.set_limits(max_operations=10**9)
    with pytest.raises(kw.KnotwardenError, match=r"'memory.limit' exceeded \(limit 4194304,"):
        limited.execute(PATHS_OF_PATHS.format(""), atomic=True)
