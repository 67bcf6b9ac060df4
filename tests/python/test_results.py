"""Results as native Python values and failures as exceptions, through the
worker road of Graph.execute (jobs built in C++ stand in for scripts)."""

import math
import sys
import threading
import uuid

import pytest

import knotwarden as kw
from every_way import run_ways


def test_traversal_results_are_a_list_of_str(run, modern):
    names = run(modern, "person_names")
    assert names == ["marko", "vadas", "josh", "peter"]
    assert all(type(n) is str for n in names)


def test_every_kind_of_value(run):
    out = run(kw.Graph(), "all_kinds")
    assert list(out["object"]) == ["b", "a"]
    assert out["object"] == {"b": 1, "a": [True, None]}
    assert out["int"] == -2**63 and type(out["int"]) is int
    assert out["float"] == 1.0 and type(out["float"]) is float
    assert out["inf"] == math.inf
    assert out["text"] == "grüß ✓"
    assert out["uuid"] == uuid.UUID("01234567-89ab-cdef-fedc-ba9876543210")
    assert out["vertex"] == {"id": "1", "label": "person"}
    assert out["map"] == {7: "seven", ("x", 1): False}
    assert out["mixed"] == [1, "a", [2], 3.5, None, True]


def test_large_and_deep_results(run):
    g = kw.Graph()
    ints = run(g, "integers", {"n": 10**6})
    assert len(ints) == 10**6 and ints[-1] == 10**6 - 1
    deep = run(g, "nested", {"depth": 5000})
    for _ in range(5000):
        deep = deep[0]
    assert deep == 0
    with pytest.raises(kw.KnotwardenError) as e:
        run(g, "nested", {"depth": 10**6})
    assert "nested more than 100000 levels deep" in str(e.value)
    assert run(g, "element_counts") == [0, 0]


@pytest.mark.parametrize("type_name", ["char", "decimal", "blob", "timestamp"])
def test_unsupported_results(run, type_name):
    with pytest.raises(kw.KnotwardenError) as e:
        run(kw.Graph(), "unsupported", {"type": type_name})
    assert str(e.value) == (f"unsupported script result value of type '{type_name}': "
                            "py-knotwarden's Dynamic -> Python matcher does not recognize it")
    # Raised without an error record: help and cause are there, and None.
    assert e.value.help is None and e.value.cause is None


def test_a_failing_write_raises_with_help_and_changes_nothing(run, modern):
    with pytest.raises(kw.KnotwardenError) as e:
        run(modern, "add_then_fail")
    assert type(e.value) is kw.KnotwardenError
    assert str(e.value).startswith("Error: ")
    assert "stopped after the write" in str(e.value)
    assert "\nHelp: " not in str(e.value)
    assert e.value.help and "\n      " not in e.value.help
    assert run(modern, "element_counts") == [6, 6]


def test_the_limit_error_names_its_option(run):
    g = kw.Graph()
    g.set_limits(max_operations=1000)
    with pytest.raises(kw.KnotwardenError) as e:
        run(g, "spin")
    assert str(e.value) == "Error: Resource limit 'script.max_operations' exceeded (limit 1000)"
    assert "script.max_operations" in e.value.help


def test_dry_run_result(run):
    result = run(kw.Graph(), "dry_run_fixed", dry_run=True)
    assert type(result) is kw.DryRunResult
    assert result.result == "7"
    assert result.changes["commit_seq"] == 0
    assert list(result.changes) == ["commit_seq", "committed_at", "node_sequence",
                                    "edge_sequence", "mutations"]
    assert repr(result) == "DryRunResult(result='7', changes=<1 mutation>)"
    with pytest.raises(AttributeError):
        result.result = 1


# Two threads that read one dry run's `changes` at once get the one object.
# Making it runs Python code for every schema change, which lets the other
# reader in while the first still walks the change set; a short switch
# interval makes that hand-over come often.
def test_threads_reading_the_changes_at_once_get_one_object():
    g = kw.Graph()
    g.set_limits(unlimited=True)
    script = 'for i in 0..200 { g.set_schema(#{}); g.add_v("x").property("n", i).iterate(); } 1'
    def without_ids(changes):
        return [{k: v for k, v in m.items() if k != "id"} for m in changes["mutations"]]

    want = without_ids(g.dry_run(script).changes)
    assert len(want) == 400 and {m["op"] for m in want} == {"add_vertex", "set_schema"}
    was = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(40):
            result = g.dry_run(script)
            start = threading.Barrier(2)
            got, errors = [None, None], []

            def read(j):
                start.wait()
                try:
                    got[j] = result.changes
                except BaseException as e:  # noqa: BLE001 - asserted below
                    errors.append(e)

            readers = [threading.Thread(target=read, args=(j,)) for j in range(2)]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
            assert errors == []
            assert got[0] is got[1] and got[0] is result.changes
            assert without_ids(got[0]) == want
            assert repr(result) == "DryRunResult(result=1, changes=<400 mutations>)"
    finally:
        sys.setswitchinterval(was)


@pytest.mark.parametrize("collecting", [True, False])
def test_a_large_result_becomes_python_values_without_the_collector_walking_it(collecting):
    import gc

    g = kw.Graph()
    g.set_limits(unlimited=True)
    g.execute('for i in 0..20000 { g.add_v("p").property("name", `n${i}`).property("age", i % 90).iterate(); }')
    runs = []

    def seen(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    gc.collect()
    gc.callbacks.append(seen)
    try:
        maps = g.execute("g.v().value_map().to_list()")
        after = gc.isenabled()
    finally:
        gc.callbacks.remove(seen)
        (gc.enable if was else gc.disable)()
    assert len(maps) == 20000 and maps[5] == {"name": ["n5"], "age": [5]}
    # The tree holds no cycle: a conversion of 60,000 containers runs no
    # collection over them (one may come due as the call returns), and
    # leaves the collector as it found it.
    assert len(runs) <= 1
    assert after == collecting


# The names of a large answer's keys, generated: many more distinct names
# than a conversion keeps made (several hundred), short and long (past 64
# bytes), ASCII and not, and names that share their first and last bytes.
def many_names(n):
    forms = [lambda i: f"k{i}", lambda i: f"ключ{i}", lambda i: "x" * 70 + str(i), lambda i: f"a{i}z" * 3,
             lambda i: f"名前{i}"]
    return [forms[i % len(forms)](i) for i in range(n)]


# Every key of every dict is the name it stands for, in the order the road
# gives (byte order for the traversal's maps, the writes' order for a change
# set), however many distinct names the answer holds and however often each
# comes back.
@pytest.mark.parametrize("road", ["plain", "atomic", "dry_run"])
def test_the_keys_of_a_large_answer_are_the_names_they_stand_for(road):
    names = many_names(1500)
    writes = []
    for i in range(900):
        keys = [names[(i * 7 + j * 301) % len(names)] for j in range(4)]
        writes.append((f"v{i}", names[i * 13 % len(names)], {k: i * 10 + j for j, k in enumerate(dict.fromkeys(keys))}))
    g = kw.Graph()
    g.set_limits(unlimited=True)
    # One script per vertex: its label and key names are parameters.
    for vid, label, props in writes:
        params = {"l": label, **{f"k{j}": k for j, k in enumerate(props)}}
        write = f'g.add_v(l).property(T.id, "{vid}")' + "".join(
            f".property(k{j}, {v})" for j, v in enumerate(props.values())) + ".iterate()"
        if road == "dry_run":
            added = g.dry_run(f"{write}; {write.replace(vid, vid + 'x')}; 1", params).changes["mutations"]
            assert [(m["op"], m["id"], m["labels"]) for m in added] == [
                ("add_vertex", vid, [label]), ("add_vertex", vid + "x", [label])]
            for m in added:
                assert m["properties"] == props and list(m["properties"]) == list(props)
        g.execute(write, params)
    run = ROADS[road]
    want = [{k: [props[k]] for k in sorted(props, key=lambda k: k.encode())} for _, _, props in writes]
    for got in (run(g, "g.v().value_map().to_list()"), run(g, "g.v().value_map()")):
        assert got == want
        assert [list(m) for m in got] == [list(m) for m in want]
    records = run(g, "g.v().to_list()")
    assert [r["label"] for r in records] == [label for _, label, _ in writes]
    assert [{k: v for k, v in r.items() if k not in ("id", "label")} for r in records] == \
        [{k: v[0] for k, v in m.items()} for m in want]


# A traversal that is the script's value runs once the script has ended and
# its results go to Python as plain data: the same values, key orders and
# types as the same traversal listed by the script, whichever way it runs.
RETURNED = [
    'v().value_map()',
    'v().value_map(true)',
    'v().element_map()',
    'v().project("z", "a", "m").by("name").by(__.out().count()).by(__.in().fold())',
    'v()',
    'e()',
    'v().out().path()',
    'v().group_count().by("name")',
    'v().group().by(T.label).by(__.values("name").fold())',
    'v().as("x").out().as("y").select("x", "y").by("name")',
    'inject(-0.0, 0.0, 1.5, -2, "t", (), true, [1, [2, #{b: 1, a: [#{d: -0.0, c: 2}]}]])',
    'inject(#{z: 1, a: 2, m: #{y: 1, b: 2}}).unfold()',
    'v().has("name", "marko").properties()',
    'v().has("name", "josh").values("details")',
    'v().has("name", "josh").values("details").select("cv")',
    'v().values("name").fold()',
    'v().has_label("nobody")',
    'e().element_map()',
    'v().out().path().by("name")',
    'v().group().by(T.label)',
    'v().group().by("name").by(__.element_map().fold())',
    'v().has("name", "josh").values("details").unfold()',
]


@pytest.mark.parametrize("traversal", RETURNED)
def test_a_returned_traversal_gives_what_its_list_gives(traversal):
    g = kw.Graph.tinkerpop_modern()
    g.execute('g.v().has("name", "vadas").property("u", UUID.from_string("8b7d2e1a-5c1f-4f8e-9a3b-2c6d7e8f9a0b")).iterate()')
    g.define_compression("cv", "person", "details.cv")
    g.execute('g.v().has("name", "josh").property("details", #{cv: t, b: -0.0}).iterate()', {"t": "text " * 200})
    for road in (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result):
        listed = road(f"g.{traversal}.to_list()")
        returned = road(f"g.{traversal}")
        assert returned == listed
        assert repr(returned) == repr(listed)
        assert [list(x) if isinstance(x, dict) else x for x in returned] == \
            [list(x) if isinstance(x, dict) else x for x in listed]


def test_a_returned_traversal_held_in_a_variable_in_a_list_or_failing_answers_as_listed():
    g = kw.Graph.tinkerpop_modern()
    listed = g.execute('g.v().value_map().to_list()')
    assert g.execute('let t = g.v().value_map(); t') == listed
    assert g.query('let t = g.v().value_map(); t') == listed
    assert g.execute('[g.v().count(), g.v().values("name").limit(1)]') == [[6], ["marko"]]
    for failing in ['g.v().has_label("person").subgraph("s").cap("s")', 'g.v().values("name").math("_ + 1")']:
        with pytest.raises(kw.KnotwardenError) as returned:
            g.execute(failing)
        with pytest.raises(kw.KnotwardenError) as as_list:
            g.execute(failing + ".to_list()")
        assert type(returned.value) is type(as_list.value)
        assert str(returned.value).splitlines()[0] == str(as_list.value).splitlines()[0]


def modern_with_every_kind():
    g = kw.Graph.tinkerpop_modern()
    g.execute('g.v().has("name", "vadas").property("u", UUID.from_string("8b7d2e1a-5c1f-4f8e-9a3b-2c6d7e8f9a0b")).iterate()')
    g.define_compression("cv", "person", "details.cv")
    g.execute('g.v().has("name", "josh").property("details", #{cv: t, b: -0.0}).iterate()', {"t": "text " * 200})
    return g


ROADS = run_ways("plain", "atomic", "dry_run", "query")


def key_orders(values):
    return [list(x) if isinstance(x, dict) else x for x in values]


# A list a terminal made and the script never read (to_list's, or a fold's
# that next() took), and a traversal that is the script's value, go to
# Python from the traversal's own values, given the engine's form as they
# convert; read by the script first, a list goes as the engine's values:
# the same values, key orders and types either way, and inside a list of
# the script's own.
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("traversal", RETURNED)
def test_a_list_the_script_never_reads_gives_what_a_read_one_gives(traversal, road):
    g = modern_with_every_kind()
    # Keys out of byte order and a negative zero on an element record.
    g.execute('g.v("1").property("zz", -0.0).property("aa", 1).iterate(); g.e("7").property("a", -0.0).iterate()')
    run = ROADS[road]
    read = run(g, f"let l = g.{traversal}.to_list(); l.len(); l")
    for script, answer in [(f"g.{traversal}", lambda r: r),
                           (f"g.{traversal}.to_list()", lambda r: r),
                           (f"[g.{traversal}.to_list(), 1]", lambda r: r[0]),
                           (f"let l = g.{traversal}.to_list(); l", lambda r: r),
                           (f"g.{traversal}.fold().next()", lambda r: r),
                           (f"[g.{traversal}.fold().next(), 1]", lambda r: r[0])]:
        unread = answer(run(g, script))
        assert unread == read, script
        assert repr(unread) == repr(read), script
        assert key_orders(unread) == key_orders(read), script


# What a script does with a listed answer: every use reads it as the array
# it always was.
LISTED_USES = [
    ('type_of(g.v().to_list())', "array"),
    ('g.v().values("name").to_list() == ["marko", "vadas", "lop", "josh", "ripple", "peter"]', True),
    ('g.v().values("name").to_list() == g.v().values("name").to_list()', True),
    ('g.v().values("name").to_list().len()', 6),
    ('g.v().value_map("name").to_list()[2]', {"name": ["lop"]}),
    ('let l = g.v().values("age").to_list(); l.push(1); l', [29, 27, 32, 35, 1]),
    ('let a = g.v().value_map("name").to_list(); let b = a; b[0].name = 1; [a[0], b[0]]',
     [{"name": ["marko"]}, {"name": 1}]),
    ('let s = 0; for x in g.v().values("age").to_list() { s += x } s', 123),
    ('g.v().values("age").to_list().map(|x| x + 1)', [30, 28, 33, 36]),
    ('let m = #{}; m.l = g.v().values("age").to_list(); m.l.pop(); m', {"l": [29, 27, 32]}),
    ('let l = g.v().values("age").to_list(); l.clear(); l', []),
    ('fn f(x) { x.len() } f(g.v().to_list())', 6),
    ('g.v().has_label("nobody").to_list()', []),
    ('type_of(g.v().values("age").fold().next())', "array"),
    ('let l = g.v().values("age").fold().next(); l.push(1); l[1] = 0; l', [29, 0, 32, 35, 1]),
    ('let a = g.v().value_map("name").fold().next(); let b = a; b[0].name = 1; [a[0], b[0]]',
     [{"name": ["marko"]}, {"name": 1}]),
    ('g.v().values("age").fold().next() == [29, 27, 32, 35]', True),
    ('g.v().has_label("nobody").fold().next()', []),
    ('g.v().values("age").fold().next().map(|x| x + 1).len()', 4),
]


@pytest.mark.parametrize("road", list(ROADS))
def test_a_listed_answer_is_the_array_it_always_was(road):
    g = kw.Graph.tinkerpop_modern()
    for script, expected in LISTED_USES:
        assert ROADS[road](g, script) == expected, script


# The data-size limits weigh a listed answer the script never reads as the
# engine's values it would make: at each limit around the answer's size,
# it fails or passes as a copy of it made of engine values does.
@pytest.mark.parametrize("limit", ["max_array_size", "max_map_size", "max_string_size"])
def test_a_list_the_script_never_reads_meets_the_data_limits_as_its_values(limit):
    g = modern_with_every_kind()
    traversal = 'g.v().value_map(true)'

    def outcome(script, size, run):
        g.set_limits(unlimited=True)
        g.set_limits(**{limit: size})
        try:
            run(g, script)
            return "passes"
        except kw.KnotwardenError as e:
            return str(e).splitlines()[0]

    answers = []
    for size in range(1, 1200):
        unread = outcome(f"{traversal}.to_list()", size, ROADS["plain"])
        copied = outcome(f"{traversal}.to_list().map(|x| x)", size, ROADS["plain"])
        assert unread == copied, size
        answers.append(unread)
        if unread == "passes":
            for road in ("atomic", "dry_run"):
                assert outcome(f"{traversal}.to_list()", size, ROADS[road]) == "passes"
            assert outcome(f"{traversal}.to_list()", size - 1, ROADS["dry_run"]) == answers[-2]
            break
    assert answers[-1] == "passes" and f"script.{limit}" in answers[-2]


def test_a_list_the_script_never_reads_meets_the_value_depth_limit():
    g = kw.Graph()
    for depth, fails in [(3, False), (4, True)]:
        g.set_limits(unlimited=True)
        g.set_limits(max_value_depth=3)
        script = "g.inject(" + "[" * (depth - 1) + "1" + "]" * (depth - 1) + ").to_list()"
        for road in ROADS.values():
            if fails:
                with pytest.raises(kw.KnotwardenError, match="max_value_depth"):
                    road(g, script)
            else:
                assert road(g, script) == [[[1]]]
