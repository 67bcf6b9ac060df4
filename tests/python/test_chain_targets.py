"""Assignments to chains as users write them (`m.a[i].b = v`, `g[i][j] += v`,
`this.a[0].b -= v`), assignments to `this` itself, and closures sharing what they capture, through every
way a script runs (execute, atomic=True, query, dry_run): in loops, in
functions, through `this`, onto a captured variable, with a host's parameter
as an index, and the walk's errors where a link is missing or of the wrong
type; and an import in a block, whose failure the block's `try` catches
(no module is found through a graph)."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages

CASES = [
    # A grid changed cell by cell, by an operator and by a plain assignment.
    ("let g = [[0, 0, 0], [0, 0, 0]]; for i in 0..2 { for j in 0..3 { g[i][j] += i * 10 + j; } } "
     "g[1][2] = -1; g", {}, [[0, 1, 2], [10, 11, -1]]),
    # Maps and arrays mixed, three links deep, in a loop and in a function.
    ("let m = #{a: [#{b: 1}, #{b: 2}]}; for i in 0..2 { m.a[i].b *= 7; } m.a[1].b", {}, 14),
    ("fn bump(m, k) { m.rows[k][\"n\"] -= 1; m } bump(#{rows: [#{n: 5}, #{n: 9}]}, 1).rows[1].n", {}, 8),
    # Through `this`, and through a captured variable the closure reads after.
    ("fn put(k, v) { this.cells[k].v = v; } let o = #{cells: [#{v: 0}, #{v: 0}]}; "
     "for k in 0..2 { o.put(k, k + 3); } o.cells[0].v * 10 + o.cells[1].v", {}, 34),
    ("let s = #{t: [0]}; let read = || s.t[0]; for i in 1..=4 { s.t[0] += i; } read.call()", {}, 10),
    # The right side first, then the indexes in the chain's order.
    ("let log = []; let at = |k| { log.push(k); k }; let r = [[0, [0, 0]]]; "
     "r[at.call(0)][at.call(1)][at.call(1)] = at.call(9); log", {}, [9, 0, 1, 1]),
    # `this` itself changed by an array's callbacks (the element itself,
    # in `map` too) and by a method.
    ("let xs = [1, 2]; xs.for_each(|| this *= 10); let ys = xs.map(|| { this -= 1; this }); [xs, ys]", {},
     [[9, 19], [9, 19]]),
    ("fn grow(n) { this += n; this } let s = \"ab\"; let t = s.grow(\"c\"); [s, t]", {}, ["abc", "abc"]),
    # A closure made in a loop shares the loop's variable it captures.
    ("let fs = []; for i in 0..3 { let k = i * 2; fs.push(|x| x + i + k); } fs.map(|f| f.call(1))", {}, [1, 4, 7]),
    # An import in a block fails there, each pass, caught by its `try`.
    ("let s = 0; for i in 0..3 { try { import \"nowhere\"; s += 100; } catch (e) { s += 1; } } s", {}, 3),
    # A host's parameter as the index, and changed by the chain's value.
    ("let m = #{a: [1, 2]}; m.a[h] += 5; h += m.a[h]; [m.a, h]", {"h": 1}, [[1, 7], 8]),
]


@pytest.mark.parametrize("script,params,expected", CASES)
def test_chain_assignments_give_their_values_in_every_way_a_script_runs(script, params, expected):
    assert_value_every_way(script, params, expected)


FAILURES = [
    # A link out of range, a missing entry in the middle, a constant root.
    ("let g = [[0]]; for i in 0..3 { g[0][i] = i; } g", "out of bounds"),
    ("let m = #{a: #{}}; for i in 0..2 { m.a.b.c = i; } m", "property"),
    ("const K = #{a: [1]}; for i in 0..2 { K.a[0] += i; } K", "constant"),
    # `this` unbound in a plain call.
    ("fn reset() { this = 0; } reset()", "not bound"),
    # The operator refusing the element, and a right side that raises.
    ("let m = #{a: [\"s\"]}; m.a[0] -= 1; m", "function not found"),
    ("let m = #{a: [0]}; let bad = || { throw \"no value\"; }; m.a[0] = bad.call(); m", "no value"),
]


@pytest.mark.parametrize("script,message", FAILURES)
def test_chain_assignment_failures_are_errors_in_every_way_a_script_runs(script, message):
    for shown in failure_messages(kw.Graph(), script, query=True):
        assert message in shown.lower()
