"""Loops whose bodies evaluate text, inside a function, the top-level list and
another loop, as users write them, through every way a script runs (execute,
atomic=True, query, dry_run): the text reads and changes the pass's locals and
declares its own, the loop's own `break` and `continue` beside it leave the
loop they belong to (never the one around it), a throw from the text is
caught by a `try` inside or around the loop, a `break` the text holds is
an error, since no loop of the text's own is there, and more distinct texts
than a script keeps give their values and failures alike."""

import pytest

import knotwarden as kw
from every_way import calls as runs

CASES = [
    ("fn f(k) { let s = 0; for i in 0..k { eval(\"s += i;\"); if i == 3 { break; } } s } f(9)", 6),
    ("fn f() { let s = 0; let i = 0; while i < 6 { i += 1; if i % 2 == 0 { continue; } eval(\"let q = i * 10; s += q;\"); } s } f()",
     90),
    ("let s = 0; for o in 0..3 { let n = 0; do { n += 1; eval(\"s += n;\"); if n == 2 { break; } } while n < 9; s += 100; } s",
     309),
    ("let s = 0; for o in [1, 2] { let v = { for i in 0..9 { eval(\"s += o;\"); if i == 1 { break i * o; } } }; s += v; } s",
     9),
    ("let s = 0; for i in 0..4 { try { eval(\"if i == 2 { throw i }\"); s += i; } catch (e) { s += 100 * e; } } s", 204),
    ("fn f() { let s = 0; try { for i in 0..4 { s += i; eval(\"if i == 2 { throw 7 }\"); } } catch (e) { s += e; } s } f()",
     10),
    ("let s = 0; for o in 0..2 { let i = 0; loop { i += 1; if i > 3 { break; } eval(\"s += i * o;\"); } } s", 6),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_loops_evaluating_text_give_their_values_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g, script):
        assert run() == expected


@pytest.mark.parametrize("script", [
    "fn f() { for i in 0..3 { eval(\"break\"); } 1 } f()",
    "let n = 0; for o in 0..2 { while n < 5 { n += 1; eval(\"continue;\"); } } n",
])
def test_a_control_in_the_text_is_an_error_in_every_way_a_script_runs(script):
    g = kw.Graph()
    for run in runs(g, script):
        with pytest.raises(kw.KnotwardenError) as caught:
            run()
        assert "loop" in str(caught.value)


def test_a_loop_evaluating_text_meets_the_operation_limit_inside_a_transaction():
    g = kw.Graph()
    g.execute('g.addV("x")')
    g.set_limits(max_operations=2000)
    script = "g.addV(\"y\"); fn f() { let s = 0; for o in 0..2 { loop { eval(\"s += 1;\"); } } } f()"
    with pytest.raises(kw.KnotwardenError) as caught:
        g.execute(script, atomic=True)
    assert "operations" in str(caught.value).lower()
    assert g.execute("g.V().count()") == [1]


# More distinct texts than a script keeps (each text then has programs of
# its own, kept with the run's tree or gone with it, its loops' bodies
# among them): the same values, and a failure inside one of them, in every
# way a script runs.
MANY_TEXTS = [
    ("let s = 0; for k in 0..400 { s += eval(\"let t = \" + k + \"; const c = t * 2; c\"); } s", 159600),
    ("let s = 0; for k in 0..300 { s += eval(\"let t = 0; for i in 0..3 { t += i; } t + \" + k); } s", 45750),
    ("let s = 0; for k in 0..300 { s += eval(\"let t = 0; for x in [\" + k + \", 1] { t += x; } t\"); } s", 45150),
    ("let s = 0; for k in 0..300 { s += eval(\"let t = 0; for x in [1, 2] { if x == 2 { continue; } t += x + \" + k + \"; } t\"); } s",
     45150),
]


@pytest.mark.parametrize("script,expected", MANY_TEXTS)
def test_more_texts_than_a_script_keeps_give_their_values(script, expected):
    g = kw.Graph()
    for run in runs(g, script):
        assert run() == expected


def test_a_failure_in_a_text_past_the_kept_ones_is_the_scripts_error():
    g = kw.Graph()
    script = "let s = 0; for k in 0..300 { s += eval(\"let t = \" + k + \"; 10 / (t - 290)\"); } s"
    for run in runs(g, script):
        with pytest.raises(kw.KnotwardenError, match="[Dd]ivision"):
            run()
