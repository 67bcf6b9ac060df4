"""Answers of the script surface that users meet one call at a time: a
weighted sample that keeps what its amount covers, equality of every token
kind, the texts of option errors and of a comparer of the wrong arity,
given alike in every way a script runs (execute, atomic=True, dry_run)."""

import pytest

import knotwarden as kw
from every_way import ROADS, runs


def roads(graph):
    return runs(graph, *ROADS)


EDGE_WEIGHTS = ('g.e("0").property("weight", 0).iterate(); g.e("1").property("weight", 1).iterate(); '
                'g.e("2").properties("weight").drop().iterate(); ')

# (script, expected value) on the modern graph.
VALUES = [
    # A sample no smaller than its input hands it back, weight 0 included,
    # without a draw; a draw never picks weight 0.
    ('g.inject(#{weight: 0}, #{weight: 1}).sample(2).by("weight").to_list()', [{"weight": 0}, {"weight": 1}]),
    ('g.inject(#{weight: 0}, #{weight: 0}).sample(5).by("weight").count().next()', 2),
    ('g.inject(#{weight: 0}, #{weight: 0}, #{weight: 0}).sample(2).by("weight").count().next()', 0),
    ('g.inject(#{weight: 0}, #{weight: 0}, #{weight: 3}).sample(1).by("weight").select("weight").to_list()', [3]),
    ('g.inject(#{weight: 0}, #{x: 1}, #{weight: 2}).sample(2).by("weight").to_list()',
     [{"weight": 0}, {"weight": 2}]),
    ('g.e().has_label("created").property("weight", 0).iterate(); g.e().has_label("knows").properties("weight").drop().iterate(); '
     'g.e().sample(4).by("weight").count().next()', 4),
    ('g.e().has_label("created").property("weight", 0).iterate(); g.e().has_label("knows").properties("weight").drop().iterate(); '
     'g.e().sample(3).by("weight").count().next()', 0),
    # Edges of weight 0 and 1 and one without a weight: the one without is
    # dropped, the two others fit the amount and come back without a draw;
    # a draw picks the weight 1 only.
    *[(EDGE_WEIGHTS + f'g.e("0", "1", "2").sample({n}).by("weight").id().to_list()', ids)
      for n, ids in [(2, ["0", "1"]), (3, ["0", "1"]), (1, ["1"])]],
    (EDGE_WEIGHTS + 'g.e("0", "2").sample(1).by("weight").id().to_list()', ["0"]),
    # Bulked walkers the amount covers come back whole, whatever they weigh.
    ('[g.v().both().both().sample(30).by(__.constant(0)).count().next(), '
     'g.v().both().both().sample(29).by(__.constant(0)).count().next()]', [30, 0]),
    # Every token kind compares with its own kind.
    ('[GType.STRING == GType.STRING, GType.INT == GType.LONG, GType.FLOAT == GType.DOUBLE, GType.STRING != GType.LONG,'
     ' GType.LIST == GType.MAP]', [True, True, True, True, False]),
    ('[CastPolicy.Skip == CastPolicy.Skip, CastPolicy.Skip != CastPolicy.Error,'
     ' CastPolicy.Default(1) == CastPolicy.Default(1), CastPolicy.Default(1) == CastPolicy.Default(2)]',
     [True, True, True, False]),
    ('[ProfileType.Memory == ProfileType.Memory, ProfileType.Memory != ProfileType.none(), V.Json == V.Json,'
     ' V.Json == V.Mermaid]', [True, True, True, False]),
    ('[Direction.OUT == Direction.OUT, Order.desc != Order.asc, Pop.last == Pop.last]', [True, True, True]),
    # A comparer of two arguments sorts; a closure of another arity is
    # refused by what sorting needs.
    ('let a = [2, 3, 1]; a.sort_by(|x, y| x < y); a', [1, 2, 3]),
    ('let k = -1; let a = [2, 3, 1]; a.sort(|x, y| (x - y) * k); a', [3, 2, 1]),
    ('[].sort_by(|a, b| a < b)', None),
]

# (script, the start of the error's message).
ERRORS = [
    ('[2, 1].sort_by(|x| x)', "Function not found: sort_by takes a comparer of two arguments"),
    ('[2, 1].sort(|x, y, z| x)', "Function not found: sort takes a comparer of two arguments"),
    ('[2, 1].order_by(|| 1)', "Function not found: order_by takes a comparer of two arguments"),
    ('[].sort_by(|x| x)', "Function not found: sort_by takes a comparer of two arguments"),
]


@pytest.mark.parametrize("script,expected", VALUES)
def test_values_alike_in_every_way_a_script_runs(script, expected):
    for run in roads(kw.Graph.tinkerpop_modern()):
        assert run(script) == expected, script


@pytest.mark.parametrize("script,message", ERRORS)
def test_errors_alike_in_every_way_a_script_runs(script, message):
    for run in roads(kw.Graph.tinkerpop_modern()):
        with pytest.raises(kw.KnotwardenError) as e:
            run(script)
        assert str(e.value).startswith(message), (script, str(e.value))
        assert "anon$" not in str(e.value)


# The natives that call a closure back, each with the fewest and the most
# arguments it hands the closure ({c} is the closure).
CALLBACK_TAKERS = (
    [(f"[2, 1].{f}({{c}})", f, 0, 2) for f in ["map", "filter", "some", "all", "retain", "drain", "index_of", "find", "find_map"]]
    + [(f"[2, 1].{f}({{c}}, 0)", f, 0, 2) for f in ["index_of", "find", "find_map"]]
    + [(f"[2, 1].{f}({{c}}{init})", f, 1, 3) for f in ["reduce", "reduce_rev"] for init in ["", ", 0"]]
    + [(f"[2, 1].{f}({{c}})", f, 2, 2) for f in ["sort", "sort_by", "order_by", "dedup"]]
    + [("[2, 1].for_each({c})", "for_each", 0, 1), ("[2, 1].zip([3, 4], {c})", "zip", 2, 3)]
    + [(f"#{{a: 1}}.{f}({{c}})", f, 1, 2) for f in ["map", "filter", "drain", "retain"]]
)


def closures():
    """Closures of 0 to 4 parameters, plain and with curried values: the
    closure and the number of arguments it still takes."""
    for n in range(5):
        params = ", ".join(f"p{i}" for i in range(n))
        yield f"|{params}| true", n
        if n >= 1:
            yield f"(|{params}| true).curry(7)", n - 1


def test_a_closure_no_call_could_reach_is_refused_by_what_the_native_takes():
    g = kw.Graph.tinkerpop_modern()
    for form, name, fewest, most in CALLBACK_TAKERS:
        for closure, takes in closures():
            for script in (form.replace("{c}", closure), form.replace("[2, 1]", "[]").replace("{c}", closure)):
                for run in roads(g):
                    if fewest <= takes <= most:
                        run(script)
                        continue
                    with pytest.raises(kw.KnotwardenError) as e:
                        run(script)
                    message = str(e.value)
                    assert message.startswith(f"Function not found: {name} takes a"), (script, message)
                    assert "anon$" not in message, (script, message)


# Each token namespace with the names of its tokens; names in one group
# give the same token (Direction.from is Direction.OUT, T.id is By.Id).
TOKENS = {
    "Direction": [["OUT", "from"], ["IN", "to"], ["BOTH"]],
    "Order": [["asc", "Asc"], ["desc", "Desc"], ["shuffle", "Shuffle"]],
    "Scope": [["global", "Global"], ["local", "Local"]],
    "Column": [["keys"], ["values"]],
    "Pop": [["first", "First"], ["last", "Last"], ["all", "All"], ["mixed", "Mixed"]],
    "Cardinality": [["single"], ["list"], ["set"]],
    "Merge": [["onCreate"], ["onMatch"], ["outV"], ["inV"]],
    "Operator": [[n] for n in "sum minus mult div max min assign and or addAll sumLong".split()],
    "Pick": [["any", "Any"], ["none", "None"], ["unproductive", "Unproductive"]],
    "SchemaMode": [["none"], ["open"], ["closed"]],
    "V": [[n] for n in "Auto Table Markdown Json JsonSchema Mermaid PlantUML Tree".split()],
    "WithOptions": [[n] for n in "tokens none ids labels keys values all indexer list map".split()],
    "Barrier": [["normSack"]],
    "CastPolicy": [["Error"], ["Skip"], ["Default(1)"], ["Default(2)"]],
    "ProfileType": [["Memory"], ["none()"]],
    "GType": [["LONG", "INT"], ["DOUBLE", "FLOAT"]] + [[n] for n in "NULL BOOLEAN STRING UUID NUMBER LIST MAP VERTEX EDGE PATH GRAPH".split()],
    "T": [["id", "By.Id"], ["label", "By.Label"], ["key"], ["value", "By.Value"]],
    "By": [["Count"], ['Property("name")'], ['Property("age")']],
}


def token_pairs():
    for space, groups in TOKENS.items():
        named = [(g, n if n.startswith("By.") else f"{space}.{n}") for g, names in enumerate(groups) for n in names]
        for (ga, a), (gb, b) in ((x, y) for x in named for y in named):
            yield a, b, ga == gb
    yield "Cardinality.list(1)", "Cardinality.list(1)", True
    yield "Cardinality.list(1)", "Cardinality.set(1)", False
    yield "Cardinality.list(1)", "Cardinality.list(2)", False


def test_every_token_compares_with_its_own_kind():
    pairs = list(token_pairs())
    script = "[" + ", ".join(f"[{a} == {b}, {a} != {b}]" for a, b, _ in pairs) + "]"
    for run in roads(kw.Graph.tinkerpop_modern()):
        answers = run(script)
        for (a, b, same), answer in zip(pairs, answers):
            assert answer == [same, not same], (a, b)


@pytest.mark.parametrize("option", ['[__.out()]', '[g]', '[g.v()]', '[P.eq(1)]', '[1]', '[Direction.OUT]'])
def test_an_option_error_names_values_as_scripts_know_them(option):
    for run in roads(kw.Graph.tinkerpop_modern()):
        answer = run(f'g.v().count().execute(#{{profile_types: {option}}})')
        message = answer["error"]["message"]
        assert message.startswith("Invalid value for option 'execute.profile_types': unknown profile type"), message
        assert "knotwarden::" not in message and "::" not in message, message


# A refused option value shows as the value shows anywhere else in a
# script (to_string, `${}`): an anonymous traversal by its steps, one begun
# from g by its type's name, tokens and predicates in script form, inside
# lists and maps too.
SHOWN_VALUES = [
    ("__.out()", "__.out()"),
    ('__.out("knows").has("age", P.gt(30))', '__.out("knows").has("age", P.gt(30))'),
    ("g", "GraphTraversalSource"),
    ("g.v().out()", "GraphTraversalSource"),
    ("P.eq(1)", "P.eq(1)"),
    ("Direction.OUT", "Direction.OUT"),
    ("1", "1"),
    ("[__.in()]", "[__.in()]"),
    ("#{a: __.both()}", "#{a: __.both()}"),
]


@pytest.mark.parametrize("value,shown", SHOWN_VALUES)
def test_a_refused_option_value_shows_as_scripts_show_it(value, shown):
    for run in roads(kw.Graph.tinkerpop_modern()):
        answer = run(f'g.v().count().execute(#{{profile_types: [{value}]}})')
        assert answer["error"]["message"] == ("Invalid value for option 'execute.profile_types': unknown profile type "
                                              f'{shown}; known: ProfileType.Memory ("memory")')
        if value.startswith("__"):
            assert run(f"`${{{value}}}`") == shown


def test_a_vertex_meets_a_string_predicate_by_its_id_in_label_mode():
    # is() tests in label mode: an eq of a text that names no path label
    # compares a vertex by its id; the ordering leaves find it not comparable.
    for run in roads(kw.Graph.tinkerpop_modern()):
        assert run('g.v("1").is(P.eq("1")).count().next()') == 1
        assert run('g.v("1").is(P.neq("1")).count().next()') == 0
        assert run('g.v("1").is(P.lt("2")).count().next()') == 0
        assert run('g.v("1").is(P.within("1")).count().next()') == 0
        assert run('g.v("1").as("1").out().is(P.eq("1")).count().next()') == 0


def test_a_dry_runs_change_set_becomes_python_data_when_first_read():
    g = kw.Graph.tinkerpop_modern()
    r = g.dry_run('g.add_v("n").property("x", 1).iterate(); g.v("1").property("age", 30).iterate(); 7')
    assert r.result == 7
    # The count of mutations shows without building the data.
    assert repr(r) == "DryRunResult(result=7, changes=<2 mutations>)"
    first = r.changes
    assert first is r.changes
    assert [m["op"] for m in first["mutations"]] == ["add_vertex", "set_property"]
    assert first["mutations"][1]["before"] == 29 and first["mutations"][1]["after"] == 30
    assert repr(r) == "DryRunResult(result=7, changes=<2 mutations>)"
    assert g.execute('g.v("1").values("age").next()') == 29
    # What JSON cannot hold fails where the data is asked for, not the run.
    r = g.dry_run('g.add_v("n").property("x", 0.0 / 0.0).iterate(); 1')
    assert r.result == 1
    with pytest.raises(kw.KnotwardenError, match="cannot serialize the change set"):
        r.changes


def test_a_dry_runs_change_set_is_built_as_python_data_with_no_json_text_between(monkeypatch):
    import json

    loads = []
    real_loads = json.loads
    monkeypatch.setattr(json, "loads", lambda *a, **k: loads.append(1) or real_loads(*a, **k))
    g = kw.Graph.tinkerpop_modern()
    script = (
        'g.add_v("n").property("i", 1).property("f", -0.0).property("s", "grüß \\"x\\"").iterate(); '
        'g.v("1").property("l", [1, [2.0, "a"], #{a: 1, "@type": "x"}]).property("u", Fake(1).uuid()).iterate(); '
        'g.v("2").properties("age").drop().iterate(); g.e("7").drop().iterate(); g.v("6").drop().iterate(); 1'
    )
    changes = g.dry_run(script).changes
    assert not loads
    ops = [m["op"] for m in changes["mutations"]]
    assert ops[:5] == ["add_vertex", "set_property", "set_property", "remove_property", "drop_edge"]
    added, listed, uuid_set = changes["mutations"][:3]
    assert added["properties"] == {"i": 1, "f": 0.0, "s": 'grüß "x"'} and added["labels"] == ["n"]
    # The forms the change set's JSON text gives: an object that holds
    # "@type" wrapped, a UUID tagged.
    assert listed["after"] == [1, [2.0, "a"], {"@type": "knotwarden:Object", "@value": {"@type": "x", "a": 1}}]
    assert uuid_set["after"]["@type"] == "g:UUID" and len(uuid_set["after"]["@value"]) == 36
    assert changes["mutations"][3]["before"] == 27
    assert changes["mutations"][4]["before"]["label"] == "created"
    assert changes["mutations"][-1]["op"] == "drop_vertex"
    assert changes["mutations"][-1]["before"]["labels"] == ["person"]
