"""Calls of the push form whose method does not append (`m.a.contains(x)`,
`l[k].append(x)` on a text, a part that stops being an array), through
every way a script runs (execute, atomic=True, dry_run): the value, the
part's changes, the errors and the operation limit's failure are those of
any other method call on the part."""

import pytest

import knotwarden as kw
from every_way import failure_messages

CASES = [
    # Reads of a part at every pass.
    ("let m = #{a: [1, 2, 3]}; let s = 0; for i in 0..10 { if m.a.contains(i) { s += i; } } s", 6),
    ("let l = [[4, 5], \"ab\"]; let s = []; for k in [0, 1, 0, 1] { let x = if k == 0 { 5 } else { \"c\" }; "
     "s.push(l[k].contains(x)); } s",
     [True, False, True, False]),
    # A text part grows by append; an array part changes by remove.
    ("let m = #{t: \"\"}; for i in 0..4 { m.t.append(i); } m", {"t": "0123"}),
    ("let l = [[1, 2, 3, 4]]; let r = []; for i in 0..2 { r.push(l[0].remove(0)); } [r, l]", [[1, 2], [[3, 4]]]),
    # A read of the part that misses beside a push onto it that does not,
    # and a text part that becomes an array the push takes.
    ("let m = #{a: []}; let r = []; for i in 0..4 { r.push(m.a.contains(1)); m.a.push(i); } [r, m]",
     [[False, False, True, True], {"a": [0, 1, 2, 3]}]),
    ("let m = #{a: \"x\"}; let r = []; for i in 0..4 { r.push(m.a.contains(\"x\")); if i == 1 { m.a = []; } "
     "if i > 1 { m.a.push(i); } } [r, m]",
     [[True, True, False, False], {"a": [2, 3]}]),
    # Inside a function, with a captured item.
    ("fn f(m, x) { let h = || x; m.p.contains(x) } [f(#{p: [1]}, 1), f(#{p: [2]}, 1)]", [True, False]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_push_form_calls_that_do_not_append_run_alike_in_every_way(script, expected):
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected


ERRORS = [
    # No such method on the part, the part missing, an index past the end.
    ("let m = #{a: 5}; for i in 0..3 { m.a.contains(i); }", "contains"),
    ("let m = #{b: [1]}; for i in 0..3 { m.a.contains(i); }", None),
    ("let l = [[1]]; let k = 4; for i in 0..3 { l[k].contains(i); }", None),
]


@pytest.mark.parametrize("script,word", ERRORS)
def test_push_form_calls_fail_alike_in_every_way(script, word):
    g = kw.Graph()
    messages = failure_messages(g, script)
    assert messages[0] == messages[1] == messages[2]
    if word is not None:
        assert word in messages[0]


def test_the_operation_limit_falls_inside_such_calls_alike_in_every_way():
    script = "let m = #{a: [1]}; let s = 0; for i in 0..1000000 { if m.a.contains(i) { s += 1; } } s"
    g = kw.Graph()
    g.set_limits(max_operations=5_000)
    messages = failure_messages(g, script)
    assert messages[0] == messages[1] == messages[2]
    assert "script.max_operations" in messages[0]
