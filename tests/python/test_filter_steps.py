"""The filter steps from Python: parameters reach has() and is(), infix
connectives group as and-before-or, and a refused filter raises with the
help of its step."""

import pytest

import knotwarden as kw


def names(g, script, params=None):
    return g.execute(script + ".to_list().map(|v| v.name)", params)


def test_filters_take_parameters():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute('g.v().has("person", "age", age).values("name").to_list()', {"age": 32}) == ["josh"]
    assert g.execute("g.v().has_id(a, b).values(\"name\").to_list()", {"a": "1", "b": 2}) == ["marko", "vadas"]
    assert g.execute('g.v().values("age").is(x).to_list()', {"x": 29}) == [29]


def test_infix_and_binds_more_tightly_than_or():
    g = kw.Graph.tinkerpop_modern()
    assert names(g, 'g.v().has("name", "lop").or().has_label("person").and().has("age", 35)') == ["lop", "peter"]
    assert names(g, 'g.v().has_label("person").and().has("age", 32)') == ["josh"]
    # The steps after the last marker join its run: count() here counts
    # inside the and, which keeps every vertex.
    assert len(g.execute("g.v().and().count().to_list()")) == 6


def test_a_refused_filter_raises_with_its_help():
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute('g.v().has_id(#{name: "x"}).to_list()')
    assert "Argument mismatch for step 'has_id'" in str(e.value)
    assert "got a map without an `id` key" in str(e.value)
    assert e.value.help.startswith("v(), e() and has_id() take ids")
