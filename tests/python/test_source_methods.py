"""The traversal-source methods a script calls on g (options, saved queries,
execute, visualize, GraphSource.file), reached through Graph.execute."""

import pytest

import knotwarden as kw

@pytest.mark.parametrize("script, text", [
    ('g.query("top", ())', "Error: There is no query named 'top'"),
    ('__.query("top", #{})', 'Error: query("top") can only start a traversal, it cannot follow __ (an anonymous '
                             'traversal)'),
    ('g.move_query("top", "")', "Error: There is no query named 'top'"),
    ('g.describeQuery("top", ())', "Error: There is no query named 'top'"),
])
def test_saved_query_errors_outlive_the_run(modern, script, text):
    # The error's text is read on the Python side, after the call that
    # made it returned.
    with pytest.raises(kw.KnotwardenError) as raised:
        modern.execute(script)
    assert str(raised.value).startswith(text)


def test_define_queries_with_and_without_params(modern):
    assert modern.execute('g.define_queries("", "fn top() { 1 }")') == ["top"]
    assert modern.execute('g.defineQueries((), "fn top() { 2 }", #{})') == ["top"]
    assert modern.call_query("top") == 2


def test_query_reads_its_arguments_before_anything_else(modern):
    with pytest.raises(kw.KnotwardenError) as raised:
        modern.execute('g.query("top", [1])')
    assert str(raised.value) == ("Error: Argument mismatch for step 'query': expected the named arguments "
                                 "as a map, for example #{limit: 5}, got array")
    assert raised.value.help.startswith("Saved queries take maps and strings")


def test_options_and_execute(modern):
    assert modern.execute('g.with("evaluationTimeout", 1).with("evaluationTimeout", 0).v().count().next()') == 6
    x = modern.execute('g.with_bulk(false).v().out().values("name").execute(#{profile: true})')
    assert sorted(x["results"]) == ["josh", "lop", "lop", "lop", "ripple", "vadas"]
    assert x["profile"]["metrics"][0]["name"] == "v()"
    refused = modern.execute("g.execute(5)")
    assert refused["results"] == [] and refused["error"]["message"] == (
        "Invalid value for option 'execute.options': expected a map such as #{profile: true}, got int64")


def test_visualize_of_a_failed_run(modern):
    # Inside the script the failure is a text; handed to Python it raises.
    assert modern.execute('g.v().fail("stop").visualize(V.Table).to_string()').startswith(
        "Error: Step #1 'fail(\"stop\")' execution failed")
    with pytest.raises(kw.KnotwardenError, match="stop"):
        modern.execute('g.v().fail("stop").visualize(V.Json, #{max_rows: 1})')
    with pytest.raises(kw.KnotwardenError, match="expected an array of columns or an options map, got int64"):
        modern.execute('g.v().visualize(V.Table, 5)')
    assert modern.execute('g.v("1").values("name").visualize(V.Json)') == '[\n  "marko"\n]'


def test_graph_source_file_as_a_method(modern, tmp_path):
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    modern.execute('g.export_graphson("m.json")', policy=root)
    assert modern.execute('GraphSource.file("m.json").e().count().next()', policy=root) == 6
    with pytest.raises(kw.PermissionDeniedError, match="GraphSource::file"):
        modern.execute('GraphSource.file("../m.json")', policy=root)
