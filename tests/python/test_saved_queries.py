"""Saved queries from Python: the five Graph methods, the read-only rule of a
running query, dry runs, atomic runs that fail, snapshots, and nesting."""

import datetime
import math

import pytest

import knotwarden as kw

OLDER = {"name": "older", "folder": "reports", "description": "People older than min.",
         "params": {"min": {"schema": {"type": "integer"}, "default": 30}},
         "body": 'fn older(min) { g.v().has("age", P.gt(min)).values("name") }'}


def test_define_list_get_call_and_drop():
    g = kw.Graph.tinkerpop_modern()
    assert g.define_query(OLDER) is None
    assert g.call_query("older") == ["josh", "peter"]
    assert g.call_query("older", {"min": 28}) == ["marko", "josh", "peter"]
    assert g.queries() == [{"name": "older", "folder": "reports", "description": "People older than min.",
                            "params": [{"name": "min", "schema": {"type": "integer"}, "default": 30,
                                        "required": False}],
                            "status": "ok"}]
    assert g.queries("reports/") == g.queries()
    assert g.queries("other") == []
    entry = g.get_query("older")
    assert (entry["body"], entry["dialect"], entry["meta"]) == (OLDER["body"], "knotwarden-vesk/1", None)
    assert g.get_query("none") is None
    # The script forms and the Python forms are one road.
    assert g.execute('g.query("older", #{min: 33}).to_list()') == ["peter"]
    assert g.drop_query("older") is True
    assert g.drop_query("older") is False
    assert g.queries() == []


def test_arguments_go_as_json_with_str_for_the_rest():
    g = kw.Graph()
    g.define_query({"name": "echo", "params": {"v": "string"}, "body": "fn echo(v) { v }"})
    assert g.call_query("echo", {"v": datetime.date(2024, 1, 2)}) == "2024-01-02"


@pytest.mark.parametrize("call, error, text", [
    (lambda g: g.define_query("fn n() { 1 }"), TypeError, "spec"),
    (lambda g: g.call_query("n", [1]), TypeError, "params"),
    (lambda g: g.get_query(5), TypeError, "name"),
    (lambda g: g.queries(folder=3), TypeError, "folder"),
    (lambda g: g.call_query("nothing"), kw.KnotwardenError, "There is no query named 'nothing'"),
    (lambda g: g.define_query({"name": "n", "body": "fn m() { 1 }"}), kw.KnotwardenError,
     "Invalid body of saved query 'n': it defines the function 'm', but the query is named 'n'"),
    (lambda g: g.execute('g.define_query(#{name: "n", params: #{x: #{schema: #{type: "number"}, default: d}}, '
                         'body: "fn n(x) { x }"})', {"d": math.nan}),
     kw.KnotwardenError, "Invalid parameter 'x': the default must be finite"),
])
def test_refusals(call, error, text):
    g = kw.Graph()
    with pytest.raises(error) as e:
        call(g)
    assert text in str(e.value)


def test_policies_decide_every_saved_query_operation():
    g = kw.Graph.tinkerpop_modern()
    g.define_query(OLDER)
    no_execute = kw.AccessPolicy(("read", "data"), ("read", "definition"))
    with pytest.raises(kw.PermissionDeniedError) as e:
        g.call_query("older", policy=no_execute)
    assert "Permission denied for 'query' (Execute Definition(query \"older\"))" in str(e.value)
    # Refused before the definition is looked up.
    with pytest.raises(kw.PermissionDeniedError):
        g.call_query("nothing", policy=no_execute)
    assert g.call_query("older", policy=kw.AccessPolicy.read_only()) == ["josh", "peter"]
    with pytest.raises(kw.PermissionDeniedError):
        g.define_query(dict(OLDER, name="o2", body=OLDER["body"].replace("older", "o2")),
                       policy=kw.AccessPolicy.read_only())
    with pytest.raises(kw.PermissionDeniedError):
        g.drop_query("older", policy=kw.AccessPolicy.read_only())
    assert [q["name"] for q in g.queries()] == ["older"]


def test_a_running_query_writes_nothing_anywhere(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    out = tmp_path / "out.graphml"
    attempts = [
        'g.add_v("x").iterate()', 'g.v("1").property("age", 1).iterate()', 'g.v().drop().iterate()',
        'g.set_schema(#{}, "open")', 'g.define_query(#{name: "m", body: "fn m() { 1 }"})',
        'g.drop_query("w0")', f'g.export_graphml("{out}")', f'g.export_graphson("{out}")',
        f'GraphSource::empty().export_graphml("{out}")',
        f'GraphSource::file_tree().export_graphson("{out}")',
    ]
    for i, attempt in enumerate(attempts):
        name = f"w{i}"
        g.define_query({"name": name, "body": f"fn {name}() {{ {attempt} }}"})
        with pytest.raises(kw.KnotwardenError) as e:
            g.call_query(name)
        assert "a saved query is read-only" in str(e.value), (attempt, str(e.value))
        assert f'in saved query: "{name}"' in str(e.value)
    assert not out.exists()
    assert g.execute("[g.v().count().next(), g.e().count().next()]") == [6, 6]
    assert len(g.queries()) == len(attempts)
    # A traversal the query returns stays read-only where the caller runs it.
    g.define_query({"name": "people", "body": 'fn people() { g.v().has_label("person") }'})
    with pytest.raises(kw.PermissionDeniedError):
        g.execute('g.query("people").drop().iterate()')
    assert g.execute('g.query("people").values("name").limit(2).to_list()') == ["marko", "vadas"]


def test_dry_runs_and_failed_atomic_runs():
    g = kw.Graph()
    r = g.dry_run('g.define_query(#{name: "n", body: "fn n() { 1 }"}); g.query("n")')
    assert r.result == 1
    [mutation] = r.changes["mutations"]
    assert mutation["op"] == "set_definition"
    assert mutation["after"]["name"] == "n" and mutation["after"]["source"] == "fn n() { 1 }"
    assert g.queries() == []
    with pytest.raises(kw.KnotwardenError):
        g.execute('g.define_query(#{name: "n", body: "fn n() { 1 }"}); g.query("n"); throw "stop"', atomic=True)
    assert g.queries() == []
    g.execute('g.define_query(#{name: "n", body: "fn n() { 1 }"}); g.query("n")', atomic=True)
    assert g.call_query("n") == 1


def test_saved_queries_survive_a_snapshot(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    g.define_query(dict(OLDER, meta="not json"))
    g.execute('g.define_queries("lib", "/// Uuid.\\nfn ident(u) { u }", '
              '#{ident: #{u: #{schema: #{type: "string", format: "uuid"}, '
              'default: "6f1e1e2e-0000-4000-8000-000000000001"}}})')
    path = str(tmp_path / "g.kpack")
    g.save(path)
    back = kw.Graph.load(path)
    assert back.queries() == g.queries()
    assert back.get_query("older") == g.get_query("older")
    assert back.call_query("older") == ["josh", "peter"]
    assert str(back.call_query("ident")) == "6f1e1e2e-0000-4000-8000-000000000001"


def test_listed_statuses_follow_the_bodies_in_every_kind_of_run():
    g = kw.Graph()
    # One function to a line, with characters of two bytes before each body.
    source = "\n".join(f"/// \u00e9{i}\nfn q{i}() {{ \"\u00e9\" + {i} }}" for i in range(300))
    g.execute("g.define_queries(\"many\", src)", {"src": source})
    assert (g.call_query("q0"), g.call_query("q299")) == ("\u00e90", "\u00e9299")
    assert g.get_query("q299")["body"] == 'fn q299() { "\u00e9" + 299 }'
    assert {q["status"] for q in g.queries()} == {"ok"}
    assert {q["status"] for q in g.queries()} == {"ok"}
    # A body replaced in a run is listed with its new status in that run,
    # in a dry run and in an atomic one alike, and the stored one after.
    replace = ('g.define_query(#{name: "q7", body: "fn q7() { 2 }"}); '
               'g.queries().filter(|q| q.name == "q7").map(|q| q.status)')
    assert g.dry_run(replace).result == ["ok"]
    assert g.execute(replace, atomic=True) == ["ok"]
    assert g.call_query("q7") == 2
    assert {q["status"] for q in g.queries()} == {"ok"}


def test_three_hundred_queries_called_in_turn_from_inside_a_query():
    g = kw.Graph()
    source = " ".join(f"fn q{i}() {{ {i} }}" for i in range(300))
    assert len(g.execute("g.define_queries(\"many\", src)", {"src": source})) == 300
    g.define_query({"name": "all",
                    "body": 'fn all() { let s = 0; for i in 0..300 { s += g.query("q" + i); } s }'})
    assert g.call_query("all") == sum(range(300))
    assert g.call_query("all") == sum(range(300))
    # Recursion through queries ends at 16 levels.
    g.define_query({"name": "down", "params": {"n": "integer"},
                    "body": 'fn down(n) { if n > 0 { g.query("down", #{n: n - 1}) } else { "bottom" } }'})
    assert g.call_query("down", {"n": 15}) == "bottom"
    with pytest.raises(kw.KnotwardenError) as e:
        g.call_query("down", {"n": 16})
    assert "Saved query calls nested deeper than 16 levels (calling 'down')" in str(e.value)


def test_saved_queries_come_back_from_a_journal(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    g.save(str(tmp_path / "s.kpack"))
    g.start_journal(str(tmp_path / "j.journal"))
    g.define_query(OLDER)
    g.execute('g.add_v("person").property("name", "zed").property("age", 40).iterate()')
    g.mark("defined")
    g.drop_query("older")
    del g
    files = (str(tmp_path / "s.kpack"), [str(tmp_path / "j.journal")])
    at_mark, report = kw.Graph.recover(*files, mark="defined")
    assert report["commits_replayed"] == 2
    assert at_mark.call_query("older") == ["josh", "peter", "zed"]
    at_end, _ = kw.Graph.recover(*files)
    assert at_end.queries() == []


def test_a_call_after_a_redefinition_takes_the_new_parameters_in_every_kind_of_run():
    # The body text and the parameter names stay the same, so the compiled
    # body is reused: the default and the schema must still be the new ones.
    g = kw.Graph()
    spec = {"name": "d", "params": {"v": {"schema": {}, "default": 1}}, "body": "fn d(v) { v }"}
    g.define_query(spec)
    assert g.call_query("d") == 1 and type(g.call_query("d")) is int
    g.define_query(dict(spec, params={"v": {"schema": {}, "default": 1.0}}))
    assert type(g.call_query("d")) is float
    narrowed = ('g.define_query(#{name: "d", params: #{v: #{schema: #{type: "string"}, default: "s"}}, '
                'body: "fn d(v) { v }"}); ')
    assert g.dry_run(narrowed + 'g.query("d")').result == "s"
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute(narrowed + 'g.query("d", #{v: 5})', atomic=True)
    assert "Invalid argument" in str(e.value)
    assert g.call_query("d", {"v": 5}) == 5
    g.drop_query("d")
    with pytest.raises(kw.KnotwardenError) as e:
        g.call_query("d")
    assert "There is no query named 'd'" in str(e.value)


PICK = ('g.define_query(#{name: "pick", params: #{w: "integer"}, body: "fn pick(w) { [g.v().where(__.out()), '
        'g.v().where(__.drop()), g.v().has(\\"age\\"), g.v().has(\\"age\\").drop()][w] }"}); ')
# Reading and writing results in turn, then the inside of a query, a
# redefinition with a writing body and a drop: what one call finds must not
# decide for the next.
CALLS_IN_TURN = PICK + '''
let out = [];
for w in [0, 1, 0, 1, 2, 3, 2, 3] {
  try { g.query("pick", #{w: w}); out.push(w); } catch (e) { out.push(e.split("\\n")[0]); }
}
g.define_query(#{name: "inner", body: "fn inner() { g.query(\\"pick\\", #{w: 2}).count().next() }"});
out.push(g.query("inner"));
g.define_query(#{name: "inner", body: "fn inner() { g.query(\\"pick\\", #{w: 3}).count().next() }"});
try { g.query("inner"); } catch (e) { out.push(e.split("\\n")[0]); }
g.define_query(#{name: "pick", params: #{w: "integer"}, body: "fn pick(w) { g.v().drop() }"});
try { g.query("pick", #{w: 0}); } catch (e) { out.push(e.split("\\n")[0]); }
g.drop_query("pick");
try { g.query("pick", #{w: 0}); } catch (e) { out.push(e.split("\\n")[0]); }
out.push(g.v().count().next());
out
'''
WROTE = "Error: Saved query 'pick' returned a traversal with a writing step (the result)"
CALLS_IN_TURN_RESULT = [0, WROTE, 0, WROTE, 2, WROTE, 2, WROTE, 4, WROTE, WROTE,
                        "Error: There is no query named 'pick'", 6]


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
def test_each_call_checks_its_result_and_arguments_again(kind):
    g = kw.Graph.tinkerpop_modern()
    if kind == "dry_run":
        result = g.dry_run(CALLS_IN_TURN).result
    else:
        result = g.execute(CALLS_IN_TURN, atomic=(kind == "atomic"))
    assert result == CALLS_IN_TURN_RESULT
    assert g.execute("g.v().count().next()") == 6
    # From Python, each call brings its own policy and arguments.
    g.define_query(OLDER)
    assert g.call_query("older", {"min": 30}) == ["josh", "peter"]
    with pytest.raises(kw.PermissionDeniedError):
        g.call_query("older", {"min": 30}, policy=kw.AccessPolicy(("read", "definition")))
    with pytest.raises(kw.KnotwardenError) as e:
        g.call_query("older", {"min": "x"})
    assert "Invalid argument 'min'" in str(e.value)
    assert g.call_query("older", {"min": 33}) == ["peter"]
    assert g.call_query("older", {"min": 30}, policy=kw.AccessPolicy.read_only()) == ["josh", "peter"]
