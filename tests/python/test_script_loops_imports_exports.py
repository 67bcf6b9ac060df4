"""Loops with nothing in their bodies, imports on a loop's own level and exports,
as users write them, through every way a script runs (execute, atomic=True,
query, dry_run): an empty loop still goes over its item (whose errors stand
where it does), a `while` or `do` loop whose test does the work ends when the
test says so, a block whose value is taken may leave its loop or go on to
its next pass (and one whose statements make values of their own is an
operand like any other), a loop with no end meets the operation limit, an import in a
loop's body fails at its first pass (no module is found through a graph),
where a `try` around the loop catches it, and an export of a name that is not
there is an error."""

import pytest

import knotwarden as kw
from every_way import calls as runs

CASES = [
    # Over an array, a string, ranges and an iterator, with and without a
    # counter; the script goes on after them.
    ("let a = [1, 2, 3]; for x in a {} for (x, i) in \"h\u00e9llo\" {} for i in 0..0 {} "
     "for b in 7.bits(0, 3) {} a.len()", 3),
    # In a function's body and as its last statement (unit), and in a loop.
    ("fn f(a) { for x in a {} a.len() } fn g(a) { for x in a {} } [f([1, 2]), g([1])]", [2, None]),
    ("let s = 0; for k in 0..3 { for j in 0..k {} s += k; } s", 3),
    # The test does the work.
    ("let a = [3, 2, 1]; while a.len() > 0 && a.pop() > 0 {} a", []),
    ("let a = [3, -2, 1]; do {} until a.len() == 0 || a.pop() < 0; a", [3]),
    ("let a = [5, 4]; let v = { do {} while a.len() > 0 && a.pop() > 0; 7 }; [v, a]", [7, []]),
    # An import on a loop's own level, in each kind of loop, in a function
    # and inside another loop: the first pass stops there. (Each import has
    # a statement after it: the optimizer may drop an import that ends a
    # block.)
    ("let s = 0; try { for i in 0..3 { s += 1; import \"nowhere\"; s += 100; } } catch (e) { s += 10; } s", 11),
    ("let s = 0; try { for (x, i) in [5, 6] { s += x; import \"m\" as m; s += m::f(); } } catch (e) { s += 10; } s", 15),
    ("let s = 0; let n = 0; try { while n < 3 { n += 1; import \"nowhere\"; n += 100; } } catch (e) { s = n; } s", 1),
    ("let n = 0; try { do { n += 2; import \"nowhere\"; n += 100; } until n > 5; } catch (e) { n += 1; } n", 3),
    ("fn f(k) { let s = 0; for i in 0..k { if i == 0 { continue; } try { import \"x\"; s += 100; } catch (e) { s += i; } "
     "s += 1; } s } f(3)", 5),
    ("let s = 0; for k in 0..2 { try { for i in 0..2 { import \"nowhere\"; s += 100; } } catch (e) { s += 1; } } s", 2),
    # A block whose value is taken leaves its loop by `break` or goes on to
    # the next pass by `continue`.
    ("let s = 0; for n in 0..6 { s += { if n == 4 { break; } n }; } s", 6),
    ("let s = 0; for n in [1, 2, 3] { let v = { if n == 2 { continue; } n * 10 }; s += v; } s", 40),
    ("let s = 0; let n = 0; while n < 5 { n += 1; s += switch n { 3 => { continue; 0 } _ => { n } }; } s", 12),
    ("fn f(k) { let s = 0; for n in 0..k { let u = { let w = { if n > 2 { break; } n }; w + 1 }; s += u; } s } f(9)", 6),
    # A block whose statements make values of their own, as an operand
    # while others are live.
    ("fn g(x, y, z) { x * 100 + y * 10 + z } g(1, { let t = 2; t += 1; for j in 0..2 { t += j; } t }, 5)", 145),
    ("let a = [0]; let v = [1, { a[0] = 7; let c = 0; try { throw 2; } catch (e) { c = e; } c + a[0] }, 3]; v", [1, 9, 3]),
    ("let s = 0; for n in 0..5 { s += n * 10 + { if n == 3 { continue; } n }; } s", 77),
    # Exports on the top level leave the run's value as it was.
    ("let x = 1; export x; export x as y; x + 1", 2),
    ("export let x = 4; const K = 2; export K as k; x * K", 8),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_empty_loops_and_exports_give_their_values_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g, script):
        assert run() == expected


FAILURES = [
    ("let m = #{a: 1}; for x in m {}", "iterable"),
    ("let n = 7; for (x, i) in n {}", "iterable"),
    ("let a = [1]; do {} until a", "bool"),
    ("let x = 1; export nope; x", "not found"),
]


@pytest.mark.parametrize("script,message", FAILURES)
def test_empty_loop_and_export_failures_are_errors_in_every_way_a_script_runs(script, message):
    g = kw.Graph()
    for run in runs(g, script):
        with pytest.raises(kw.KnotwardenError) as caught:
            run()
        assert message in str(caught.value).lower()


@pytest.mark.parametrize("loop", ["loop {}", "while true {}", "let a = [1]; for i in 0..a.len() * 100000000 {}"])
@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
def test_an_empty_loop_with_no_end_meets_the_operation_limit(loop, mode):
    g = kw.Graph()
    g.set_limits(max_operations=5000)
    with pytest.raises(kw.KnotwardenError, match="max_operations"):
        if mode == "dry_run":
            g.dry_run(loop)
        else:
            g.execute(loop, atomic=mode == "atomic")
    assert g.execute("1 + 1") == 2
