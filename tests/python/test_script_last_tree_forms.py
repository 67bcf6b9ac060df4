"""Scripts of one statement, functions that import, `this.name` read on
receivers that are no map, and assignments to namespaced names, as users
write them, through every way a script runs (execute, atomic=True, query,
dry_run): a script that is a single call or a single text gives its value
or its error as a longer one does, a method reading a property of `this`
gives the type's property, unit for a missing entry, or the error of a
property no value has, and a namespaced name refuses its assignment."""

import pytest

import knotwarden as kw
from every_way import calls as runs

CASES = [
    # A single call, a single expression, a single text with blocks.
    ("to_string(-0.0)", kw.Graph().execute("let z = -0.0; to_string(z)")),
    ("abs(-3) + max(2, 7)", 10),
    ("[1, 2].map(|v| v * 2)", [2, 4]),
    ("`x ${1 + 2} y ${`${\"in\"}`}`", "x 3 y in"),
    ("`${ { let t = 4; t * 2 } }`", "8"),
    ("switch 3 { 1 => 10, 3 => 30, _ => 0 }", 30),
    ("let r = 0; try { throw 5 } catch (e) { r = e + 1 } r", 6),
    ("exit(9)", 9),
    # A function that imports, called from a list of one expression (no
    # module is found through a graph: the failure is caught inside).
    ("fn g() { let v = 1; try { import \"m\" as m; v = m::x; } catch (e) { v = 2; } v } g() + g()", 4),
    # `this.name` where `this` is a map, a text, an array, and where the
    # map has no such entry.
    ("fn get() { this.n } let r = #{n: 4}; r.get()", 4),
    ("fn get() { this.n } let r = #{m: 4}; r.get()", None),
    ("fn size() { this.len } let r = \"text\"; r.size()", 4),
    ("fn size() { this.len } let r = [1, 2, 3]; r.size()", 3),
    ("fn get() { this.n } let s = []; for x in [#{n: 1}, #{n: 2}] { s.push(x.get()); } s", [1, 2]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_last_tree_forms_give_their_values_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g, script):
        assert run() == expected


FAILURES = [
    ("1 / 0", "division"),
    ("undefined_fn(1)", "not found"),
    ("throw \"out\"", "out"),
    ("fn get() { this.n } let r = 17; r.get()", "n"),
    ("fn get() { this.n } get()", "this"),
    # A namespaced name takes no assignment, after its value is made.
    ("const c = 1; fn f() { global::c = 2 } f()", "cannot modify constant c"),
    ("const c = 1; let s = 0; for i in 0..3 { s += i; global::c += s; } s", "cannot modify constant c"),
    ("const c = 1; global::c = 1 / 0", "division"),
]


@pytest.mark.parametrize("script,message", FAILURES)
def test_last_tree_form_failures_are_errors_in_every_way_a_script_runs(script, message):
    g = kw.Graph()
    for run in runs(g, script):
        with pytest.raises(kw.KnotwardenError) as caught:
            run()
        assert message in str(caught.value).lower()


@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
def test_a_this_property_read_in_a_long_loop_meets_the_operation_limit(mode):
    g = kw.Graph()
    g.set_limits(max_operations=5000)
    script = "fn size() { this.len } let r = \"abc\"; let s = 0; loop { s += r.size(); }"
    with pytest.raises(kw.KnotwardenError, match="max_operations"):
        if mode == "dry_run":
            g.dry_run(script)
        else:
            g.execute(script, atomic=mode == "atomic")
    assert g.execute("1 + 1") == 2
