"""Predicates and by() tokens as Python callers reach them: built in a
script, used by the filter steps, refused with their help texts."""

import pytest

import knotwarden as kw


def test_every_form_of_a_predicate_filters_alike():
    g = kw.Graph.tinkerpop_modern()
    for form in ('P.gt(30)', 'P::gt(30)', 'P::Gt(30)', 'gt(30)'):
        assert g.query(f'g.v().has("age", {form}).values("name").to_list()') == ["josh", "peter"]
    assert g.query('g.v().values("name").is(TextP.regex("^[mj]")).to_list()') == ["marko", "josh"]


def test_a_bad_pattern_fails_with_its_help():
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute('TextP.regex("(")')
    assert str(e.value).startswith("Error: Invalid regular expression '(': ")
    assert "RE2" in e.value.help


def test_a_predicate_is_returned_as_its_text():
    g = kw.Graph()
    assert g.execute('P.gt(30).and(TextP.containing("a")).to_string()') == 'P.gt(30).and(TextP.containing("a"))'
