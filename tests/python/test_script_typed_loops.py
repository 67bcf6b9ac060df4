"""Loops (counting loops, `while`, `loop` and `do`) whose passes are typed
arithmetic alone (with `break` and `continue` among them), the locals they
change held in the machine's registers while the loop runs, give their
values through every way a script runs (every_way.py), hand the right
values back to the statements after the loop, and fail where the general
road fails: an overflow, a division by zero, the operation limit."""

import pytest

import knotwarden as kw
from every_way import assert_fails_alike_every_way, assert_value_every_way, failure_messages

# Each body over `s`, `t` (0 at first) and the loop's `i`, and what a pass
# does to the pair.
BODIES = [
    ("s += i;", lambda s, t, i: (s + i, t)),
    ("s += i; t += 1;", lambda s, t, i: (s + i, t + 1)),
    ("s -= i * 3; t += s;", lambda s, t, i: (s - i * 3, t + s - i * 3)),
    ("if i % 3 == 0 { s += i; } else { t -= 1; }", lambda s, t, i: (s + i, t) if i % 3 == 0 else (s, t - 1)),
    ("s += 2.5; t *= 2;", lambda s, t, i: (s + 2.5, t * 2)),
    ("if !(i < 4) { s += 1; } t = i;", lambda s, t, i: (s + (1 if i >= 4 else 0), i)),
    ("let k = i * 2; s += k; t += k - i;", lambda s, t, i: (s + 2 * i, t + i)),
    ("let k = 0.5; let m = s; s += k; t = m;", lambda s, t, i: (s + 0.5, s)),
    ("if i % 2 == 0 { continue; } s += i; t += 1;", lambda s, t, i: (s, t) if i % 2 == 0 else (s + i, t + 1)),
    ("if i % 3 == 0 { let k = i * 2; s += k; } t += 1;", lambda s, t, i: (s + 2 * i if i % 3 == 0 else s, t + 1)),
    ("let k = i * 3; if k % 2 == 0 { continue; } s += k; t += 1;",
     lambda s, t, i: (s, t) if i % 2 == 0 else (s + 3 * i, t + 1)),
    ("if i > 2 { let k = 1.5; if i % 2 == 0 { let m = i; t += m; } s += k; }",
     lambda s, t, i: (s + 1.5 if i > 2 else s, t + i if i > 2 and i % 2 == 0 else t)),
    ("s = (s + i) % 7; t = s * 2 - i;", lambda s, t, i: ((s + i) % 7, (s + i) % 7 * 2 - i)),
    ("t = t + i; if t > 40 { t = 3; } s = 1;", lambda s, t, i: (1, 3 if t + i > 40 else t + i)),
    # A float literal read in place by the operator, after a local and
    # after an expression, as a value and as a test.
    ("let k = i * 0.5; s += k; if k > 2.5 { t += 1; }", lambda s, t, i: (s + i * 0.5, t + (1 if i * 0.5 > 2.5 else 0))),
    ("s = (i + 1) * 0.25 + s; if i - 1 <= 3.5 { t -= 1; }",
     lambda s, t, i: ((i + 1) * 0.25 + s, t - (1 if i - 1 <= 3.5 else 0))),
]
RANGES = [(0, 9), (-12, 12), (0, 300)]
# The loop over i in lo..hi with the body B (the range of literals, or
# made of s and t, both 0 where the loop starts); a `while`, a `loop` and
# a `do` step their own i first.
LOOPS = [
    "for i in {lo}..{hi} {{ {body} }}",
    # Bounds the operator takes from locals, at the loop's start.
    "for i in (s + {lo})..(t + {hi}) {{ {body} }}",
    "for i in ({lo} - t)..=({hi} - 1 + s) {{ {body} }}",
    "let i = {lo} - 1; while i < {hi} - 1 {{ i += 1; {body} }}",
    "let i = {lo} - 1; loop {{ if i >= {hi} - 1 {{ break; }} i += 1; {body} }}",
    "let i = {lo} - 1; do {{ i += 1; {body} }} while i < {hi} - 1;",
    "let i = {lo} - 1; do {{ i += 1; {body} }} until i >= {hi} - 1;",
]


def _cases():
    for body, step in BODIES:
        for lo, hi in RANGES:
            s, t = 0, 0
            for i in range(lo, hi):
                s, t = step(s, t, i)
            for loop in LOOPS:
                text = loop.format(lo=lo, hi=hi, body=body)
                yield f"let s = 0; let t = 0; {text} [s, t, s + t]", [s, t, s + t]


@pytest.mark.parametrize("script,expected", list(_cases()))
def test_typed_loops_give_their_values_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


def test_held_locals_are_seen_after_the_loop_and_by_a_later_loop():
    script = ("fn f(n) { let s = 0; for i in 0..n { s += i; } s } "
              "let s = 1; for i in 0..10 { s *= 2; } let a = [s]; "
              "for i in 0..3 { s += f(i + 2); } a.push(s); "
              "for i in 0..4 { s -= i; if s < 1030 { break; } } a.push(s); a")
    assert_value_every_way(script, {}, [1024, 1024 + 1 + 3 + 6, 1034 - 0 - 1 - 2 - 3])


def _declaring_loop_with_break(loop):
    s = t = 0
    for i in range(0, 100):
        if i > 4:
            if i * 2 > 30:
                break
            s += i * 2
        t += i
    body = "let k = i; if k > 4 { let m = k * 2; if m > 30 { break; } s += m; } t += k;"
    return f"let s = 0; let t = 0; {loop.format(lo=0, hi=100, body=body)} [s, t]", [s, t]


@pytest.mark.parametrize("loop", LOOPS)
def test_a_break_out_of_blocks_that_declare_ends_the_loop_every_way(loop):
    script, expected = _declaring_loop_with_break(loop)
    assert_value_every_way(script, {}, expected)


# A pass that fails part-way: the same message and position every way, the
# general road's.
FAILURES = [
    ("let s = 9223372036854775800; for i in 0..20 { s += i; } s", "Addition overflow"),
    ("let s = 1; for i in 0..5 { s /= i - 3; } s", "Division by zero"),
    ("let s = 0; for i in 0..10000000 { s += i; } s", "script.max_operations"),
    ("let s = 9223372036854775800; let i = 0; while i < 20 { s += i; i += 1; } s", "Addition overflow"),
    ("let s = 1; let i = 0; while i < 30 { s /= i - 25; i += 1; } s", "Division by zero"),
    ("let s = 0; let i = 0; while i < 10000000 { s += i; i += 1; } s", "script.max_operations"),
    ("let s = 0; loop { s += 1; } s", "script.max_operations"),
    ("let s = 0; do { s += 1; } while s > 0; s", "script.max_operations"),
    ("let s = 9223372036854775800; let i = 0; do { i += 1; if i % 2 == 0 { continue; } s += i; } until i > 30; s",
     "Addition overflow"),
    ("let s = 0; let i = 0; loop { i += 1; if i > 50 { s /= i - 60; } if i >= 70 { break; } } s",
     "Division by zero"),
    ("let s = 9223372036854775800; for i in 0..20 { s = s + i; } s", "Addition overflow"),
    ("let s = 0; for i in 0..10000000 { s = s + i; } s", "script.max_operations"),
    ("let s = 0; let i = 0; while i < 10000000 { s = i; i = i + 1; } s", "script.max_operations"),
]


@pytest.mark.parametrize("script,text", FAILURES)
def test_a_typed_pass_that_fails_reports_it_every_way(script, text):
    assert_fails_alike_every_way(script, text, 100_000)


# A local the typed passes read that changes kind part-way through the loop
# (to a string, a float, an array, a unit, the largest integer): the pass
# gives up where the value no longer fits and the general road goes on. The
# twin has a native call in its body, which keeps every pass on the general
# road; both must give the same value or the same failure.
CHANGES = ['x = "a";', "x = 0.5;", "x = [1];", "x = ();", "x = 9223372036854775807;", "x = -x;"]
CHANGING_LOOPS = [
    "let i = 0; while i < 60 {{ s += x; if i == {k} {{ {c} }} i += 1; }}",
    "for i in 0..60 {{ s += x; if i == {k} {{ {c} }} }}",
    "let i = 0; while i < 60 {{ if x > 0 {{ s += 1; }} if i == {k} {{ {c} }} i += 1; }}",
]


def _changing_cases():
    for loop in CHANGING_LOOPS:
        for change in CHANGES:
            for k in (0, 3, 17, 40):
                for first in ("0", "0.0", '""'):
                    yield f"let x = 2; let s = {first}; " + loop.format(k=k, c=change) + " s"


def _outcome(g, script):
    try:
        return ("value", g.execute(script))
    except kw.KnotwardenError as e:
        return ("failure", type(e).__name__, str(e).split(" (")[0])


def test_a_local_that_changes_kind_mid_loop_ends_as_on_the_general_road():
    g = kw.Graph()
    differ = []
    for script in _changing_cases():
        twin = script.replace("s += x;", 's += x; let q = len("");').replace("s += 1;", 's += 1; let q = len("");')
        typed, general = _outcome(g, script), _outcome(g, twin)
        if typed != general:
            differ.append((script, typed, general))
        if typed[0] == "value":
            assert_value_every_way(script, {}, typed[1])
    assert differ == []


# A plain `=` of a tagged integer local drops its tag, as the general road's
# assignment does, wherever the loop assigns it (every pass, from a pass on,
# never) and whatever it is given; the twin keeps every pass on the general
# road, as above.
TAGGED_LOOPS = [
    "for i in 0..50 {{ if i >= {k} {{ x = {v}; }} s += 1; }}",
    "let i = 0; while i < 50 {{ if i >= {k} {{ x = {v}; }} s += 1; i += 1; }}",
]


def _tagged_cases():
    for loop in TAGGED_LOOPS:
        for value in ("i", "s * 2", "7", "2.5", '"a"'):
            for k in (0, 20, 99):
                yield "let x = 4; x.tag = 9; let s = 0; " + loop.format(k=k, v=value) + " [x, x.tag, s]"


def test_a_plain_assignment_drops_a_tag_as_on_the_general_road():
    g = kw.Graph()
    differ = []
    for script in _tagged_cases():
        twin = script.replace("s += 1;", 's += 1; let q = len("");')
        typed, general = _outcome(g, script), _outcome(g, twin)
        if typed != general:
            differ.append((script, typed, general))
        assert_value_every_way(script, {}, typed[1])
    assert differ == []
    assert g.execute(_tagged_cases().__next__()) == [49, 0, 50]


def _recursive_loop_sum(n):
    return sum(_recursive_loop_sum(j) + 1 for j in range(n))


MAX = (1 << 63) - 1

# Ranges the operator makes of locals for the loop over them: ends in
# either order, an inclusive one up to the largest integer, the counter
# form, a range made anew at each pass of an outer loop and at each level
# of a recursion.
OPERATOR_RANGES = [
    ("let s = []; let n = 3; for x in (n - 5)..n { s.push(x); } s", [-2, -1, 0, 1, 2]),
    ("let s = []; let n = 3; for x in n..(n - 2) { s.push(x); } for x in n..=(n - 1) { s.push(x); } s", []),
    (f"let s = []; let n = {MAX - 1}; for x in n..=(n + 1) {{ s.push(x - n); }} s", [0, 1]),
    ("let s = []; let n = 2; for (x, k) in (n * 2)..=(n * 3) { s.push(x * 10 + k); } s", [40, 51, 62]),
    ("let s = 0; for i in 0..50 { for j in 0..(i % 5 + 1) { s += j; } } s",
     sum(j for i in range(50) for j in range(i % 5 + 1))),
    ("fn f(n) { let s = 0; for j in 0..n { s += f(j) + 1; } s } f(5)", _recursive_loop_sum(5)),
]


@pytest.mark.parametrize("script,expected", OPERATOR_RANGES)
def test_ranges_the_operator_makes_for_a_loop_give_their_values_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


def test_a_range_of_no_integers_fails_in_a_loop_as_it_fails_anywhere():
    # (The operator at the same place in both.)
    g = kw.Graph()
    in_loop = failure_messages(g, "let n = 1; for x in 0..(n + 0.5) { x }", query=True)
    alone = failure_messages(g, "let n = 1; let xy = 0..(n + 0.5); xy", query=True)
    assert in_loop == alone and "0.5" not in in_loop[0], in_loop
