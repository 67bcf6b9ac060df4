"""Expression forms as users write them in scripts, through every way a
script runs (execute, atomic=True, query, dry_run): chains read from a
call's value, a literal, an operator's value or a namespaced name; `??`
over missing values; `this` in methods; `Fn` and `eval` of texts the
script makes. Each runs in a loop, in a function and on the top level."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages

CASES = [
    # Chains whose root is a value made on the spot.
    ("fn pair(x) { [x, x * 2] } let s = 0; for i in 0..5 { s += pair(i)[1]; } s", {}, 20),
    ("let s = 0; for i in 0..4 { s += [10, 20, 30, 40][i] + #{a: i}.a; } s", {}, 106),
    ("let s = 0; for i in 0..3 { s += (i * 11).to_string().len(); } s", {}, 5),
    ("fn at(i) { `n${i}`.len() + \"abc\".len() } at(5) + at(123)", {}, 12),
    ("const K = [3, 4]; fn at(i) { global::K[i] + global::K.len() } at(0) + at(1)", {}, 11),
    # The index is made before the root: the closure's change shows in the root.
    ("let n = 0; let bump = || { n += 1; n }; [n, n + 10][bump.call()]", {}, 11),
    # `??` over missing properties, parameters and calls.
    ("let m = #{a: 1}; let s = 0; for i in 0..3 { s += m.b ?? m.a ?? 100; } s", {}, 3),
    ("let s = []; for i in 0..3 { s.push(if i == 1 { () } else { i } ?? -1); } s", {}, [0, -1, 2]),
    ("let h = 5; let pick = |x| x ?? h; pick.call(()) + pick.call(1)", {}, 6),
    ("let s = 0; for i in 0..3 { s += m ?? i; } s", {"m": None}, 3),
    # `this` in methods, changed and read.
    ("fn twice() { this *= 2; this } let x = 4; let y = x.twice(); [x, y]", {}, [8, 8]),
    ("fn sum_to() { let s = 0; for i in 0..this { s += i; } s } let n = 5; n.sum_to()", {}, 10),
    # `Fn` and `eval` of made texts.
    ("fn inc(x) { x + 1 } let name = \"in\" + \"c\"; let s = 0; for i in 0..3 { s += Fn(name).call(i); } s", {}, 6),
    ("let s = 0; for i in 1..=4 { s += eval(\"\" + i + \" * 10\"); } s", {}, 100),
    ("let s = 0; for i in 0..3 { eval(\"let e = \" + i + \";\"); s += e; } s", {}, 3),
    # Names the run answers itself, and a local's methods through `?.`.
    ("let s = []; for i in 0..2 { s.push(type_of(if i == 0 { i } else { \"x\" })); } s", {}, ["i64", "string"]),
    ("fn f(a) { a } fn t(v) { type_of(v) } [t(1.5), t([]), is_def_fn(\"f\", 1), is_def_fn(\"f\", 2)]", {},
     ["f64", "array", True, False]),
    ("let s = []; for i in 0..3 { let a = if i == 1 { () } else { [i] }; s.push(a?.len() ?? -1); } s", {}, [1, -1, 1]),
    ("fn f(m) { m?.get(\"k\")?.len() } [f(#{k: [1, 2]}), f(()), f(#{})]", {}, [2, None, None]),
]


@pytest.mark.parametrize("script,params,expected", CASES)
def test_expression_forms_give_their_values_in_every_way_a_script_runs(script, params, expected):
    assert_value_every_way(script, params, expected)


ERRORS = [
    # The failure of a chain's root, of `this` unbound, of `Fn` and `eval` of
    # a made text, each named as the run names it.
    ("fn f(x) { [x] } let s = 0; for i in 0..3 { s += f(i)[1]; } s", "out of bounds"),
    ("fn f() { let s = 0; for i in 0..2 { s += this; } s } f()", "'this' not bound"),
    ("let n = \"no_such_fn\"; Fn(n).call(1)", "no_such_fn"),
    ("let s = 0; for i in 0..2 { s += eval(\"nope(\" + i + \")\"); } s", "nope"),
    ("fn f(x) { type_of(x, 1) } f(2)", "type_of"),
    ("let s = []; for i in 0..2 { let a = [i]; s.push(a?.nope(i)); } s", "nope"),
]


@pytest.mark.parametrize("script,needle", ERRORS)
def test_expression_forms_fail_alike_in_every_way_a_script_runs(script, needle):
    messages = failure_messages(kw.Graph(), script, error=Exception)
    assert needle.lower() in messages[0].lower()
    assert messages[1:] == messages[:1] * 2


LIBRARY = """export const base = 40;
fn add(a, b) { a + b + 40 }
fn grow(a) { a.push(0); a.len() }
fn fail(a) { a[10] }
"""

# Namespaced calls of an imported script's functions: from a function's
# body, in a loop, with a variable first (which a script function gets a
# copy of), with arguments that change that variable, and failing inside
# the module's function or for want of one.
MODULE_CASES = [
    ("fn f(i) { lib::add(i, 1) } let s = 0; for i in 0..3 { s += f(i); } s", 126),
    ("fn f(x) { let n = lib::grow(x); [x, n] } f([1, 2])", [[1, 2], 3]),
    ("let x = [1]; let s = []; for i in 0..2 { s.push(lib::grow(x)); } [x, s]", [[1], [2, 2]]),
    ("let n = 1; let bump = || { n += 1; n }; fn f(n, b) { lib::add(n, b.call()) } f(n, bump)", 43),
    ("fn f(i) { lib::add(lib::add(i, 0), lib::base) } f(2)", 122),
]

MODULE_ERRORS = [
    ("fn f(i) { lib::fail([i]) } f(1)", "out of bounds"),
    ("fn f(i) { lib::nope(i) } f(1)", "nope"),
    ("fn f(i) { lib::add(i) } f(1)", "add"),
]


def _with_library(tmp_path, script):
    (tmp_path / "lib.vesk").write_text(LIBRARY)
    return f'import "{tmp_path / "lib"}" as lib; ' + script


@pytest.mark.parametrize("script,expected", MODULE_CASES)
def test_namespaced_calls_give_their_values_in_every_way_a_script_runs(tmp_path, script, expected):
    g = kw.Graph()
    script = _with_library(tmp_path, script)
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected


@pytest.mark.parametrize("script,needle", MODULE_ERRORS)
def test_namespaced_calls_fail_alike_in_every_way_a_script_runs(tmp_path, script, needle):
    g = kw.Graph()
    script = _with_library(tmp_path, script)
    messages = failure_messages(g, script, error=Exception)
    assert needle.lower() in messages[0].lower()
    assert messages[1:] == messages[:1] * 2
