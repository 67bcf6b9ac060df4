"""`this` as the first argument of a call, inside methods as users write them,
through every way a script runs (execute, atomic=True, query, dry_run): `exit`
ends the run with `this`, an appending function changes `this` in place, a
script function sees its value and changes only its copy, a failure is caught
where the script catches it, and where no `this` is bound the call fails at
the argument."""

import pytest

from every_way import assert_value_every_way, failure_messages

import knotwarden as kw

CASES = [
    ("fn run() { exit(this); 0 } let x = [1, 2]; x.run(); 5", [1, 2]),
    ("fn run() { for i in 0..3 { if i == 2 { exit(this + i); } } 0 } let x = 40; x.run()", 42),
    ("fn run() { push(this, 3); push(this, { this.len() }); this } let x = [1]; x.run()", [1, 3, 2]),
    ("fn f(v) { v.len() } fn run() { let s = 0; for i in 0..2 { s += f(this); } [s, type_of(this)] } "
     "let x = \"abc\"; x.run()", [6, "string"]),
    ("fn g(v) { v.push(9); v } fn run() { [g(this), this] } let x = [1]; x.run()", [[1, 9], [1]]),
    ("fn h(v, w) { if w > 2 { return v; } throw `low ${w}`; } "
     "fn run() { let out = []; for w in 1..5 { try { out.push(h(this, w)); } catch (e) { out.push(e); } } out } "
     "let x = 7; x.run()", ["low 1", "low 2", 7, 7]),
    ("fn run() { is_def_fn(this, 0) } let x = \"run\"; x.run()", True),
    # A block that evaluates text, `this` first still by reference.
    ("fn run() { let v = { eval(\"1\"); push(this, 3); 0 }; this } let x = [1]; x.run()", [1, 3]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_this_first_gives_its_value_in_every_way_a_script_runs(script, expected):
    assert_value_every_way(script, {}, expected)


@pytest.mark.parametrize("script", ["fn run() { exit(this) } run()", "fn run() { type_of(this) } run()",
                                    "fn f(v) { v } fn run() { f(this, 1) } run()"])
def test_this_first_with_none_bound_is_an_error_in_every_way_a_script_runs(script):
    for message in failure_messages(kw.Graph(), script, query=True):
        assert "this" in message.lower()
