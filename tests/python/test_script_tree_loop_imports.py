"""Imports on the own level of loops inside closures a native function calls
back and inside text a script evaluates, through every way a script runs
(execute, atomic=True, query, dry_run): no module is found through a graph,
so each loop's first pass stops at its import, where a `try` around the loop
catches it; the statements before the import have run, those after it not."""

import pytest

import knotwarden as kw
from every_way import calls as runs

CASES = [
    ("[1, 2].map(|k| { let s = 0; try { for i in 0..3 { s += k; import \"nowhere\"; s += 100; } } "
     "catch (e) { s += 10; } s })", [11, 12]),
    ("[1, 2].map(|k| { let s = 0; try { for i in [5, 6] { s += i * k; import \"m\" as m; s += m::f(); } } "
     "catch (e) { s += 1; } s })", [6, 11]),
    ("[3].map(|k| { let n = 0; try { while n < k { n += 1; import \"nowhere\"; n += 100; } } catch (e) { n += 10; } n })",
     [11]),
    ("let s = 0; eval(\"try { for i in 0..3 { if i == 0 { continue; } s += i; import \\\"x\\\"; } } catch (e) { s += 50; }\"); s",
     51),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_imports_in_loops_of_callbacks_and_texts_stop_their_first_pass_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g, script):
        assert run() == expected
