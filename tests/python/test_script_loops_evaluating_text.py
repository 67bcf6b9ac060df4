"""Loops whose bodies evaluate text, inside a function, the top-level list and
another loop, as users write them, through every way a script runs (execute,
atomic=True, query, dry_run): the text reads and changes the pass's locals and
declares its own, the loop's own `break` and `continue` beside it leave the
loop they belong to (never the one around it), a throw from the text is
caught by a `try` inside or around the loop, and a `break` the text holds is
an error, since no loop of the text's own is there."""

import pytest

import knotwarden as kw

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


def runs(g, script):
    return (lambda: g.execute(script), lambda: g.execute(script, atomic=True), lambda: g.query(script),
            lambda: g.dry_run(script).result)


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
