"""Scripts run through Graph.execute, query and dry_run: parameters, the
atomic and dry whole-script units, the value checks of a result, limits and
the errors a run hands back."""

import gc
import threading
import uuid

import pytest

import knotwarden as kw


def test_a_script_value_comes_back():
    g = kw.Graph()
    for method in (g.execute, g.query):
        assert method("let x = 40; x + 2") == 42
        assert method("return [1, 2.5, true, (), \"s\", #{b: 1, a: [2]}]") == [1, 2.5, True, None, "s",
                                                                            {"a": [2], "b": 1}]


def test_parameters():
    g = kw.Graph()
    assert g.execute("params", {"b": 1, "a": "x"}) == {"a": "x", "b": 1}
    assert g.execute("g = 1; first = first + b; g + first", {"first": 2, "b": 3}) == 6
    reserved = "is reserved by the script scope for the Gremlin DSL"
    identifier = ("a named parameter must be an identifier: ASCII letters, digits and underscores, "
                  "not starting with a digit")
    for params, name, text in [
        ({"g": 1}, "g", reserved), ({"params": 1}, "params", reserved), ({"T": 1}, "T", reserved),
        ({"x": 1, "g": 1}, "g", reserved), ({"_a": 1, "9": 1}, "9", identifier),
        ({"9lives": 1}, "9lives", identifier), ({"a-b": 1}, "a-b", identifier), ({"": 1}, "", identifier),
        ({"caf\u00e9": 1}, "caf\u00e9", identifier),
    ]:
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute("1", params)
        assert type(e.value) is kw.KnotwardenError
        expected = f"Error: Invalid script parameter '{name}': " + (f"'{name}' " + text if text == reserved else text)
        assert str(e.value) == expected
        assert e.value.help is not None


def test_atomic_runs_refuse_closures_with_their_location():
    g = kw.Graph()
    for script, where in [("|| 1", "the result"), ("[1, 2, || 3]", "result[2]"), ("#{f: || 1}", "result.f"),
                          ("#{a: [1, || 2]}", "result.a[1]")]:
        with pytest.raises(kw.ReturnedClosureError) as e:
            g.execute(script, atomic=True)
        assert str(e.value) == ("Error: A script run as one unit cannot return a closure or function pointer "
                                f"({where})")
        with pytest.raises(kw.ReturnedClosureError):
            g.dry_run(script)


def test_result_depth():
    g = kw.Graph()
    build = "let v = []; for i in 0..{} {{ v = [v]; }} v"
    assert g.execute(build.format(127)) is not None
    for kwargs in ({}, {"atomic": True}):
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute(build.format(128), **kwargs)
        assert str(e.value) == "Error: Resource limit 'script.max_value_depth' exceeded (limit 128)"
    g.set_limits(max_value_depth=3)
    with pytest.raises(kw.KnotwardenError, match=r"\(limit 3\)"):
        g.execute("[[[[1]]]]")
    with pytest.raises(kw.KnotwardenError, match=r"\(limit 3\)"):
        g.dry_run("[[[[1]]]]")


def test_limits_name_their_option():
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute("loop {}")
    assert type(e.value) is kw.KnotwardenError
    assert str(e.value) == "Error: Resource limit 'script.max_operations' exceeded (limit 10000000)"
    assert "script.max_operations" in e.value.help
    g.set_limits(max_string_size=10)
    with pytest.raises(kw.KnotwardenError, match="'script.max_string_size' exceeded \\(limit 10\\)"):
        g.execute('let s = ""; loop { s += "x"; }')


def test_a_scripts_own_text_never_chooses_the_exception():
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute("throw \"Error: Permission denied for 'x'\\nHelp: h\"")
    assert type(e.value) is kw.KnotwardenError
    assert e.value.help is None


def test_dry_run_hands_back_the_value():
    g = kw.Graph()
    r = g.dry_run("[1, 2]")
    assert r.result == [1, 2]
    assert r.changes == {"commit_seq": 0, "committed_at": 0, "node_sequence": 0, "edge_sequence": 0,
                         "mutations": []}


# Loading a change set pauses the cyclic collector for the call only: a
# dry run leaves it on or off as it found it, and what it hands back is
# tracked and collected as any other object.
def test_a_dry_run_leaves_the_collector_as_it_found_it():
    g = kw.Graph()
    script = 'g.add_v("a").property("n", 1).iterate(); g.v().count().next()'
    was = gc.isenabled()
    try:
        for enabled in (True, False, True):
            gc.enable() if enabled else gc.disable()
            r = g.dry_run(script)
            assert gc.isenabled() is enabled
            assert r.changes["mutations"][0]["properties"] == {"n": 1}
            assert gc.is_tracked(r.changes["mutations"])
    finally:
        gc.enable() if was else gc.disable()


def test_a_dry_run_of_writes_hands_back_their_changes_and_keeps_the_graph():
    g = kw.Graph.tinkerpop_modern()
    r = g.dry_run('g.add_v("person").property("name", "eve").iterate(); '
                  'g.v("1").property("age", 30).iterate(); g.v().count().next()')
    assert r.result == 7
    assert r.changes["mutations"] == [
        {"op": "add_vertex", "id": "7", "labels": ["person"], "properties": {"name": "eve"}},
        {"op": "set_property", "element": {"kind": "vertex", "id": "1"}, "key": "age", "before": 29, "after": 30}]
    assert g.execute('[g.v().count().next(), g.v("1").values("age").next()]') == [6, 29]


def test_the_main_road_on_the_modern_graph():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute('g.v().has_label("person").values("name").to_list()') == ["marko", "vadas", "josh", "peter"]
    assert g.execute("g.v().count().next()") == 6
    assert g.execute('g.v(x).values("name").next()', {"x": "1"}) == "marko"
    # A traversal returned without a terminal runs as to_list, also inside
    # arrays and maps, in every kind of run.
    assert g.execute('g.v().has_label("person").values("name")') == ["marko", "vadas", "josh", "peter"]
    assert g.execute('#{n: g.v().count(), l: [g.v("1").values("name")]}', atomic=True) == {"l": [["marko"]],
                                                                                           "n": [6]}
    assert g.dry_run('g.v("1").values("age")').result == [29]


def test_imports_ask_the_policy(tmp_path):
    (tmp_path / "lib.vesk").write_text("export const x = 40; fn add(a) { a + 2 }")
    (tmp_path / "self.vesk").write_text(f'import "{tmp_path / "self"}" as me; export const z = 1;')
    g = kw.Graph()
    assert g.execute(f'import "{tmp_path / "lib"}" as lib; lib::add(lib::x)') == 42
    with pytest.raises(kw.PermissionDeniedError) as e:
        g.execute(f'import "{tmp_path / "lib"}" as lib; 1', policy=kw.AccessPolicy.read_only())
    assert str(e.value).startswith("Error: Permission denied for 'import'")
    with pytest.raises(kw.KnotwardenError, match="is already being imported"):
        g.execute(f'import "{tmp_path / "self"}" as s; s::z')


def test_results_are_native_values():
    g = kw.Graph.tinkerpop_modern()
    out = g.execute('[g.v("1").next(), g.e("0").next(), g.v("1").out("created").path().by("name").next(), '
                    'UUID.from_string("123e4567-e89b-12d3-a456-426614174000"), 1, 1.0, "s", true, (), '
                    '#{b: 1, a: [true, ()]}]')
    assert out[0] == {"id": "1", "label": "person", "name": "marko", "age": 29}
    assert out[1] == {"id": "0", "label": "knows", "_from": "1", "_to": "2", "weight": 0.5}
    assert out[2] == ["marko", "lop"]
    assert out[3] == uuid.UUID("123e4567-e89b-12d3-a456-426614174000")
    assert [type(v) for v in out[4:9]] == [int, float, str, bool, type(None)]
    assert list(out[9]) == ["a", "b"] and out[9] == {"a": [True, None], "b": 1}


@pytest.mark.parametrize("script, type_name", [
    ("'c'", "char"), ('[1, 2, parse_decimal("1.5")]', "decimal"), ("blob(3)", "blob"),
    ("#{t: timestamp()}", "timestamp"), ("|| 1", "Fn"), ("[P.eq(1)]", "Predicate"),
    ("GraphSource", "GraphSource"),
])
def test_values_without_a_python_form_raise(script, type_name):
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Graph().execute(script)
    assert str(e.value) == (f"unsupported script result value of type '{type_name}': "
                            "py-knotwarden's Dynamic -> Python matcher does not recognize it")


def test_a_failed_atomic_run_leaves_the_graph_unchanged():
    g = kw.Graph.tinkerpop_modern()
    script = 'g.add_v("x").iterate(); g.v("1").property("age", 99).iterate(); g.v().fail("stop").iterate()'
    with pytest.raises(kw.KnotwardenError, match="stop"):
        g.execute(script, atomic=True)
    assert g.execute('[g.v().count().next(), g.v("1").values("age").next()]') == [6, 29]
    # A plain run keeps what each finished terminal committed.
    with pytest.raises(kw.KnotwardenError, match="stop"):
        g.execute(script)
    assert g.execute('[g.v().count().next(), g.v("1").values("age").next()]') == [7, 99]


def test_scripts_of_two_threads_run_at_once():
    # Each script writes its mark, then waits for the other's: run one after
    # the other, the first would wait until its operation limit.
    g = kw.Graph()
    g.set_limits(max_operations=2_000_000)
    wait = 'g.add_v("{}").iterate(); loop {{ if g.v().has_label("{}").count().next() > 0 {{ break; }} }} true'
    met, errors = [], []

    def meet(mine, other):
        try:
            met.append(g.execute(wait.format(mine, other)))
        except kw.KnotwardenError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=meet, args=pair) for pair in (("a", "b"), ("b", "a"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and met == [True, True]


def test_python_runs_while_a_script_loops_to_its_limit():
    g = kw.Graph()
    g.set_limits(max_operations=50_000_000)
    errors = []

    def spin():
        try:
            g.execute('g.add_v("started").iterate(); loop {}')
        except kw.KnotwardenError as e:
            errors.append(str(e))

    t = threading.Thread(target=spin)
    t.start()
    while g.execute('g.v().count().next()') == 0:
        pass
    # The script holds no interpreter lock: this thread computes meanwhile.
    assert sum(range(100_000)) == 4_999_950_000
    assert t.is_alive()
    t.join()
    assert errors == ["Error: Resource limit 'script.max_operations' exceeded (limit 50000000)"]


def test_methods_of_maps_in_loops_in_every_kind_of_run():
    # The second loop's site called the script function before the map
    # held a function of that name, and the third's object changes.
    g = kw.Graph.tinkerpop_modern()
    script = ('fn bump(d) { this.n += d; this.n } fn tag(name) { this.seen.push(name); this.seen.len() } '
              'let o = #{ n: 0, seen: [] }; let s = 0; '
              'for i in 0..6 { s += o.bump(i % 3); if i == 3 { o.bump = |d| d * 100; } } '
              'let t = 0; for id in ["1", "2", "4"] { t += o.tag(g.v(id).values("name").next()); } '
              'let others = [#{ n: 5 }, #{ n: 7, m: 1 }]; let u = []; '
              'for x in others { let y = x; u.push(y.bump(1)); } [s, o.n, t, o.seen, u]')
    expected = [307, 3, 6, ["marko", "vadas", "josh"], [6, 8]]
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.query(script) == expected
    assert g.dry_run(script).result == expected
    # A failure inside a method the site calls carries both positions.
    failing = ("fn bump(d) { this.n += d; this.n } let o = #{ n: 0 }; let s = 0; "
               "for i in 0..4 { if i == 2 { o.n = 9223372036854775807; } s += o.bump(i); } s")
    for run in (g.execute, g.dry_run):
        with pytest.raises(kw.KnotwardenError) as e:
            run(failing)
        assert str(e.value) == ("Addition overflow: 9223372036854775807 + 2 (line 1, position 21)\n"
                                "in call to function 'bump' (line 1, position 130)")


def test_the_top_level_list_run_again_and_in_every_kind_of_run():
    # The compiled script is kept between runs of the same text, and with
    # it the instructions of its statement list: each run gives the same.
    g = kw.Graph.tinkerpop_modern()
    script = ('fn twice(x) { x * 2 } let a = 1; let b = "b"; let c = 2.5; let a = twice(a); '
              'let names = g.v().has_label("person").values("name").to_list(); let n = names.len(); '
              'if n > 3 { let a = 100; b += "x"; } eval("let d = a + n;"); '
              'let e = first + 1; [a, b, c, d, e, n]')
    expected = [2, "bx", 2.5, 6, 11, 4]
    for _ in range(2):
        assert g.execute(script, {"first": 10}) == expected
        assert g.execute(script, {"first": 10}, atomic=True) == expected
        assert g.query(script, {"first": 10}) == expected
        assert g.dry_run(script, {"first": 10}).result == expected
    # Left part-way: a return, a throw, an error, the operation limit.
    assert g.execute("let a = 1; let b = 2; if a < b { return a + b; } 0") == 3
    for run in (g.execute, g.dry_run):
        with pytest.raises(kw.KnotwardenError, match="boom"):
            run('let a = 1; let b = 2; throw "boom"; a')
        with pytest.raises(kw.KnotwardenError, match="Division by zero"):
            run("let a = 1; let b = a / 0; b")
    g.set_limits(max_operations=50)
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute("let a = 1; let b = 2; " + "a += b; " * 40 + "a")


def test_tries_nested_loops_and_wide_calls_in_every_kind_of_run():
    # Caught failures and rethrows inside loops, loops inside loops and
    # functions, a call of twelve arguments and a deep expression: the
    # instructions the compile made give the same each run, in each kind.
    g = kw.Graph.tinkerpop_modern()
    params = ", ".join(f"p{k}" for k in range(12))
    script = (
        f"fn wide({params}) {{ {' + '.join(f'p{k} * {k + 1}' for k in range(12))} }} "
        "fn find(n, x) { for i in 0..n { let j = 0; while j < n { if i * j == x { return [i, j]; } j += 1; } } () } "
        "let names = g.v().has_label(\"person\").values(\"name\").to_list(); "
        "let caught = []; let s = 0; "
        "for i in 0..names.len() { "
        "  try { if names[i] == \"josh\" { throw names[i]; } s += 10 / (i - 1); } "
        "  catch (e) { if type_of(e) == \"string\" { caught.push(e); } else { caught.push(e.message); } } "
        "  for k in 0..i { s += wide(k, k, k, k, k, k, k, k, k, k, k, k); } "
        "  s += i + (i + (i + (i + (i + (i + (i + (i + (i + (i + 1))))))))); "
        "} "
        "[s, caught, find(4, 6), find(3, 9)]"
    )
    expected = [371, ["Division by zero: 10 / 0", "josh"], [2, 3], None]
    for _ in range(2):
        assert g.execute(script) == expected
        assert g.execute(script, atomic=True) == expected
        assert g.query(script) == expected
        assert g.dry_run(script).result == expected
    # A catch that throws again hands on the failure it caught, at the
    # place it was thrown again.
    for run in (g.execute, g.dry_run):
        with pytest.raises(kw.KnotwardenError) as e:
            run("let s = 0; for i in 0..3 { try { s += 1 / (i - 2); } catch { throw; } } s")
        assert str(e.value) == "Division by zero: 1 / 0 (line 1, position 62)"


# Every name a script starts with is an ordinary variable: a script may
# assign to the token namespaces and the bare tokens as to g, and the next
# run on the same thread finds the dialect's values again.
DIALECT_NAMES = ["g", "__", "_g", "P", "TextP", "V", "UUID", "Set", "Column", "keys", "values", "Scope",
                 "Cardinality", "Direction", "Merge", "Operator", "Barrier", "WithOptions", "Pop", "T", "By",
                 "Order", "Pick", "GType", "CastPolicy", "ProfileType", "SchemaMode", "first", "last", "all",
                 "mixed", "GraphSource"]


def test_a_script_may_assign_to_every_name_it_starts_with():
    g = kw.Graph.tinkerpop_modern()
    runs = [lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result]
    assigned = "; ".join(f"{n} = {i}" for i, n in enumerate(DIALECT_NAMES))
    listed = ", ".join(DIALECT_NAMES)
    for run in runs:
        assert run(f"{assigned}; [{listed}]") == list(range(len(DIALECT_NAMES)))
        assert run('g.v("1").out().order().by("name", Order.desc).values("name").to_list()') == \
            ["vadas", "lop", "josh"]
        assert run('g.v("1").out().values("name").fold().unfold().order().to_list()[0]') == "josh"
        assert run('[keys.to_string(), first.to_string(), T.id.to_string()]') == \
            ["Column.keys", "Pop.first", "T.id"]


# Values of the script's own types: the names a script starts with and a few
# values built from them.
HOST_VALUES = DIALECT_NAMES + ["UUID()", "P.eq(1)", "TextP.containing(\"a\")", "T.id", "Column.keys",
                               "Scope.local", "Cardinality.single", "Barrier.normSack", "Order.desc",
                               "GType.VERTEX", "g.v()", "__.out()"]
# Every way a script shows such a value in an error it does not catch.
SHOWN_IN = ["throw {x}", "throw [1, {x}]", "throw #{{a: {x}}}", "fn h(v) {{ throw v }} h({x})",
            "[1].map(|i| throw {x})", "Fn(\"f\").curry({x}).call()", "{x} + 1", "{x}.no_such_member",
            "{x}.no_such_method()", "if {x} {{}}", "[1][{x}]", "-{x}"]


def test_no_error_names_an_internal_type_path():
    g = kw.Graph.tinkerpop_modern()
    runs = [lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result]
    for run in runs:
        for value in HOST_VALUES:
            for shape in SHOWN_IN:
                script = shape.format(x=value)
                try:
                    run(script)
                except kw.KnotwardenError as e:
                    assert "knotwarden::" not in str(e), script
                    assert "::" not in str(e).split("\n")[0], script
        # The script-facing names stand where the paths stood.
        for script, shown in [("throw g", "Runtime error: GraphTraversalSource"),
                              ("throw [UUID()]", "Runtime error: [uuid]"),
                              ("throw #{p: P.eq(1)}", 'Runtime error: #{"p": Predicate}'),
                              ("fn h(v) { throw v } h(T.id)", "Runtime error: By")]:
            with pytest.raises(kw.KnotwardenError) as caught:
                run(script)
            assert str(caught.value).startswith(shown), script
        # A caught value is still the value itself.
        assert run("let t = (); try { throw g } catch (e) { t = type_of(e) } t") == "GraphTraversalSource"


# Writing traversals as a plain script runs them (planned before the graph's
# write lock where the graph sets no option defaults) and as an atomic
# script or a dry run does (planned under the script's hold): the answer or
# the error, and what is written, are the same on every road, on a graph
# with option defaults of its own and on a store's graph.
PLANNED_WRITES = [
    ('g.add_v("p").property("n", 1).iterate()', 1),
    ('g.add_v("p").property("n", 2).as("a").select("a").values("n").to_list()', 1),
    ('g.add_v("p").property("n", 3).values("n").next()', 1),
    ('g.with("optimizer.disabled", ["add_property_fold"]).add_v("p").property("n", 4).values("n").to_list()', 1),
    ('g.add_v("p").select("nope").to_list()', 0),
    ('g.with("optimizer.disabled", 5).add_v("p").iterate()', 0),
    ('let t = g.v().has_label("q").add_e("e").to(__.add_v("r")); t.iterate()', 2),
]


@pytest.mark.parametrize("script,added", PLANNED_WRITES)
def test_a_writing_traversal_answers_alike_planned_before_or_under_the_lock(kw, tmp_path, script, added):
    def answer(g, road):
        try:
            if road == "dry run":
                return ("ok", repr(g.dry_run(script).result))
            return ("ok", repr(g.execute(script, atomic=road == "atomic")))
        except kw.KnotwardenError as e:
            return ("error", type(e).__name__, str(e))

    seed = 'g.add_v("q").iterate()'
    with kw.Store.create(str(tmp_path / "s")) as store:
        graphs = {"plain": kw.Graph(), "with defaults": kw.Graph(memory_limit=1 << 30), "store": store.graph}
        answers = set()
        for name, g in graphs.items():
            g.execute(seed)
            for road in ("plain", "atomic", "dry run"):
                for _ in range(2):
                    before = g.execute("g.v().count().next()") + g.execute("g.e().count().next()")
                    answers.add(answer(g, road))
                    after = g.execute("g.v().count().next()") + g.execute("g.e().count().next()")
                    assert after - before == (0 if road == "dry run" else added), (name, road)
        assert len(answers) == 1, answers


@pytest.mark.parametrize("steps", [40, 400])
def test_a_writing_traversal_under_a_memory_limit_counts_its_planning_on_every_road(kw, steps):
    # What planning allocates counts against the traversal's memory limit
    # wherever it is planned: the least limit a chain of writing steps runs
    # under, and the error just below it, are the same on every road.
    chain = "".join(f'.property("k{i % 7}", {i})' for i in range(steps))
    script = 'g.with("memory.limit", limit).add_v("a")' + chain + '.values("k0").to_list()'

    def answer(road, limit):
        g = kw.Graph()
        try:
            if road == "dry run":
                return ("ok", repr(g.dry_run(script, {"limit": limit}).result))
            return ("ok", repr(g.execute(script, {"limit": limit}, atomic=road == "atomic")))
        except kw.KnotwardenError as e:
            return ("error", type(e).__name__, str(e))

    low, high = 1, 1 << 28
    while low < high:
        mid = (low + high) // 2
        if answer("atomic", mid)[0] == "ok":
            high = mid
        else:
            low = mid + 1
    for road in ("plain", "atomic", "dry run"):
        assert answer(road, low) == answer("atomic", low), road
        below = answer(road, low - 1)
        assert below[0] == "error" and "memory.limit" in below[2], (road, below)
        assert below == answer("atomic", low - 1), road
