"""The writing and collecting steps as Python callers meet them: a write
commits with its terminal, a refused step call fails the script before it
changes anything, and a barrier reads the graph the writes left."""

import pytest

import knotwarden as kw


def test_a_write_commits_and_the_next_script_reads_it():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute('g.add_v("person").property("name", "ada").iterate()') is None
    assert g.execute('g.v().has_label("person").count().next()') == 5
    assert g.execute('g.v("1").out_e("knows").drop().iterate(); g.e().count().next()') == 4


def test_a_refused_step_call_changes_nothing():
    g = kw.Graph.tinkerpop_modern()
    for script, text in [
        ('g.add_v("x").iterate(); g.v().remove_property([])',
         "Argument mismatch for step 'remove_property': expected property keys as strings, got an empty array"),
        ('g.add_v("x").iterate(); g.v().add_e(1)',
         "Argument mismatch for step 'add_e': expected a label string or a traversal, got int64"),
    ]:
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute(script, atomic=True)
        assert text in str(e.value)
        assert g.execute("g.v().count().next()") == 6


def test_barrier_sizes_at_their_bounds():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute("g.v().barrier(1).count().next()") == 6
    assert g.execute("g.v().barrier(4294967295).count().next()") == 6
    for size in (0, 4294967296, -1):
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute(f"g.v().barrier({size}).count().next()")
        assert f"barrier({size}): the size must be an integer from 1 to 4294967295" in str(e.value)
