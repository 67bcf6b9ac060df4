"""`for` loops over arrays (and over a map's values, an array too): each
pass takes the next item of the loop's own copy, so what the body does to
the array it came from, to its variable or to the item does not change the
passes; a counter, `break` with a value, `continue`, a `return` from inside
the loop in a function, loops nested in the same items, and a failure
inside give what they give on every way a script runs (every_way.py)."""

import pytest

from every_way import assert_fails_alike_every_way, assert_value_every_way

CASES = [
    ("let s = 0; for x in [3, 1, 4, 1, 5] { s += x; } s", 14),
    ("let s = []; for x in [] { s.push(x); } s", []),
    ("let s = []; for (x, i) in [7, 8, 9] { s.push(x * 10 + i); } s", [70, 81, 92]),
    # The source changed, emptied and replaced while its copy runs.
    ("let a = [1, 2, 3]; let s = []; for x in a { a.push(x * 10); s.push(x); } [s, a]",
     [[1, 2, 3], [1, 2, 3, 10, 20, 30]]),
    ("let a = [1, 2, 3]; let s = 0; for x in a { a = []; s += x; } [s, a]", [6, []]),
    ("let a = [[1], [2]]; for x in a { x.push(0); } a", [[1], [2]]),
    ("let s = []; for x in [1, 2, 3] { x *= 2; s.push(x); } s", [2, 4, 6]),
    # Items of every kind, arrays among them, each replacing the last.
    ("let s = []; for x in [1, 2.5, \"t\", (), [4, [5]], #{k: 6}, true] { s.push(type_of(x)); } s",
     ["i64", "f64", "string", "()", "array", "map", "bool"]),
    ("let a = [[1, 2], [3]]; let s = 0; for x in a { for y in x { s += y; } s *= 10; } s", 330),
    ("let a = [1, 2, 3]; let s = 0; for x in a { for y in a { s += x * y; } } s", 36),
    ("let v = for x in [4, 9, 16] { if x > 5 { break x * 2; } }; v", 18),
    ("let s = 0; for x in [1, 2, 3, 4, 5, 6] { if x % 2 == 0 { continue; } s += x; } s", 9),
    ("fn first_big(a) { for x in a { if x > 10 { return x; } } -1 } "
     "let s = []; for a in [[1, 20, 30], [2], [11]] { s.push(first_big(a)); } s", [20, -1, 11]),
    ("fn deep(n) { if n == 0 { return 0; } for y in [n, n] { return y + deep(n - 1); } 0 } deep(5)", 15),
    ("let m = #{a: 1, b: 2, c: 3}; let s = 0; for v in m.values() { m.d = 10; s += v; } [s, m.len()]", [6, 4]),
    ("let fs = []; for x in [1, 2, 3] { fs.push(|| x * 100); } let s = []; for f in fs { s.push(f.call()); } s",
     [100, 200, 300]),
    ("let s = 0; for x in [1, 2, 3] { try { if x == 2 { throw x; } s += x; } catch (e) { s += e * 100; } } s", 204),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_loops_over_items_give_their_values_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


# A pass that fails part-way: the same message and position every way.
FAILURES = [
    ("let s = 0; for x in [1, 2, \"x\", 3] { s -= x; } s", "Function not found: - (int64, string) (line 1, position 40)"),
    ("fn f(a) { let s = 0; for x in a { s += 10 / x; } s } f([5, 2, 0, 1])", "Division by zero"),
    ("let s = 0; for r in 0..1000000 { for x in [1, 2, 3] { s += x; } } s", "script.max_operations"),
]


@pytest.mark.parametrize("script,text", FAILURES)
def test_a_pass_over_items_that_fails_reports_it_every_way(script, text):
    assert_fails_alike_every_way(script, text, 100_000)
