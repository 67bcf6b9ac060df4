"""A traversal is one method chain in a script: a chain of a thousand steps
and more compiles and runs, at top level and inside a function; past the
chain's own bound the script is refused with the depth error."""

import pytest

import knotwarden as kw


def test_a_thousand_steps_compile_and_run():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute("g.v()" + ".identity()" * 1000 + ".count().next()") == 6
    assert g.execute("fn f(g) { g.v()" + '.has_label("person")' * 1000 + ".count().next() } f(g)") == 4
    assert g.execute("g.v()" + ".identity()" * 4000 + ".count().next()") == 6


def test_past_the_bound_of_a_chain():
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute("g.v()" + ".identity()" * 5000 + ".count().next()")
    assert "Expression exceeds maximum complexity" in str(e.value)
