"""`this` as the first argument of a call, inside methods as users write them,
through every way a script runs (execute, atomic=True, query, dry_run): `exit`
ends the run with `this`, an appending function changes `this` in place, a
script function and the names the run answers see its value, and where no
`this` is bound the call fails at the argument."""

import pytest

import knotwarden as kw

CASES = [
    ("fn run() { exit(this); 0 } let x = [1, 2]; x.run(); 5", [1, 2]),
    ("fn run() { for i in 0..3 { if i == 2 { exit(this + i); } } 0 } let x = 40; x.run()", 42),
    ("fn run() { push(this, 3); push(this, { this.len() }); this } let x = [1]; x.run()", [1, 3, 2]),
    ("fn f(v) { v.len() } fn run() { let s = 0; for i in 0..2 { s += f(this); } [s, type_of(this)] } "
     "let x = \"abc\"; x.run()", [6, "string"]),
    ("fn run() { is_def_fn(this, 0) } let x = \"run\"; x.run()", True),
]


def runs(g, script):
    return (lambda: g.execute(script), lambda: g.execute(script, atomic=True), lambda: g.query(script),
            lambda: g.dry_run(script).result)


@pytest.mark.parametrize("script,expected", CASES)
def test_this_first_gives_its_value_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g, script):
        assert run() == expected


@pytest.mark.parametrize("script", ["fn run() { exit(this) } run()", "fn run() { type_of(this) } run()"])
def test_this_first_with_none_bound_is_an_error_in_every_way_a_script_runs(script):
    g = kw.Graph()
    for run in runs(g, script):
        with pytest.raises(kw.KnotwardenError) as caught:
            run()
        assert "this" in str(caught.value).lower()
