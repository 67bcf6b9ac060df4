"""Graphs a script hands back and graphs built from files under a budget:
a graph value is refused by name, never returned as an empty list, and a
file over a new graph's memory budget is refused as an import refuses it."""

import pytest

import knotwarden as kw
from every_way import ROADS, runs

GRAPH_RESULTS = [
    'g.e().limit(2).to_graph()',
    'g.e().subgraph("sg").cap("sg").next()',
    'g.e().subgraph("sg").cap("sg")',
    'let t = g.e().limit(2).to_graph(); [t]',
    'g',
]

REFUSED = "unsupported script result value of type 'GraphTraversalSource'"


def run_each_way(graph, script):
    return (lambda run=run: run(script) for run in runs(graph, *ROADS))


@pytest.mark.parametrize("script", GRAPH_RESULTS)
def test_a_returned_graph_is_refused_not_emptied(modern, script):
    for run in run_each_way(modern, script):
        with pytest.raises(kw.KnotwardenError, match=REFUSED):
            run()


@pytest.mark.parametrize("script, expected", [
    ('g.e().limit(2).to_graph().e().count().next()', 2),
    ('g.e().subgraph("sg").cap("sg").next().v().count().next()', 6),
    ('g.e().limit(2).to_graph().e().id()', ["0", "1"]),
    ('g.v("1").values([]).count().next()', 0),
    ('g.v("1").values().count().next()', 2),
])
def test_what_a_graph_holds_comes_back(modern, script, expected):
    for run in run_each_way(modern, script):
        assert run() == expected


@pytest.mark.parametrize("fmt", ["graphml", "graphson"])
def test_a_file_over_the_new_graphs_budget_is_refused(tmp_path, fmt):
    big = kw.Graph()
    big.execute('for i in 0..3000 { g.add_v("n").property("name", "n" + i).iterate(); }', atomic=True)
    path = str(tmp_path / f"big.{fmt}")
    getattr(big, f"export_{fmt}")(path)
    load = getattr(kw.Graph, f"from_{fmt}")
    importer = kw.Graph(memory_limit=1000)
    with pytest.raises(kw.KnotwardenError) as imported:
        getattr(importer, f"import_{fmt}")(path)
    with pytest.raises(kw.KnotwardenError) as loaded:
        load(path, memory_limit=1000)
    assert type(loaded.value) is type(imported.value)
    assert "memory" in str(loaded.value)
    # Within its budget the same file loads, and scripts run on it.
    fits = load(path, memory_limit=1 << 30)
    assert fits.execute("g.v().count().next()") == 3000
    assert fits.execute("1 + 1") == 2


# The other mends of this change through the three roads of a script: plain,
# atomic and dry run, each with the optimizer on.
@pytest.mark.parametrize("script, expected", [
    ('g.v().has_label("zzz").where(__.aggregate("s")).cap("s").next()', []),
    ('g.v("1").choose(__.has_label("software"), __.store("s"), __.identity()).cap("s").next()', []),
    ('g.v().has_id("4", "1").id().to_list()', ["1", "4"]),
    ('g.with("optimizer.disabled", ["has_id_pushdown"]).v().has_id("4", "1").id().to_list()', ["1", "4"]),
    ('g.v("1", ["2", "3"]).id().to_list()', ["1"]),
    ('let a = [1, 1, "1", "1", Fn("x"), Fn("x")]; a.dedup(); a.len()', 4),
    ('g.v("1").values([]).count().next()', 0),
])
def test_the_mends_on_every_road(modern, script, expected):
    for run in run_each_way(modern, script):
        assert run() == expected


def test_an_anonymous_traversal_has_no_schema_to_read(modern):
    for script, text in [('__.get_schema()', "get_schema: no graph associated with this source"),
                         ('__.set_schema(#{})', "set_schema: no graph associated with this source"),
                         ('__.mark("m")', "No graph associated with traversal source to mark")]:
        for run in run_each_way(modern, script):
            with pytest.raises(kw.KnotwardenError, match=text):
                run()
