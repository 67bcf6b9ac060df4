"""Callbacks given by name (`Fn("name")`) to the array functions, as users
write them, through every way a script runs (execute, atomic=True, query,
dry_run): an element goes as `this` where a function takes it so and as an
argument where none does, which may differ from one element's type to the
next, and a function body's `global::` reads follow the constants in force.
A failure partway fails alike on every way, and a write before it is kept
only where the run is not atomic."""

import pytest

import knotwarden as kw

from every_way import assert_unit_takes_back_the_failure, failure_messages, runs

MIXED = '[1, "abc", -2, "", [7, 8], 3]'


def _len_answer(x):
    if isinstance(x, (str, list)):
        return len(x)
    return x * 10 + 3


CASES = [
    # `len` of a string or an array is the native method's; of an int the
    # script function's, whichever order the types come in.
    (f'const K = 3; fn len(x) {{ x * 10 + global::K }} {MIXED}.map(Fn("len"))',
     [_len_answer(x) for x in [1, "abc", -2, "", [7, 8], 3]]),
    (f'const K = 3; fn len(x) {{ x * 10 + global::K }} ["abc", 1, "de", 2].map(Fn("len"))', [3, 13, 2, 23]),
    ('fn is_empty(x) { x == 0 } [0, "", 1, "a", [], 2].filter(Fn("is_empty"))', [0, "", []]),
    # The index as the last argument where no one-argument form exists.
    ('fn abs(x, i) { i * 100 } [-1, "a", -2.5, "b"].map(Fn("abs"))', [1, 100, 2.5, 300]),
    # The accumulator first; a named comparer; the constants read anew
    # after a new one is declared.
    ('const K = 2; fn g(s, x) { s + x * global::K } [1, 2, 3].reduce(Fn("g"), 0)', 12),
    ('fn by(x, y) { y - x } let a = [3, 1, 2]; a.sort(Fn("by")); a', [3, 2, 1]),
    ('const K = 1; fn g(x) { x + global::K } let r = [1, 2].map(Fn("g")); const K = 10; r + [1, 2].map(Fn("g"))',
     [2, 3, 11, 12]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_named_callbacks_agree_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g):
        assert run(script) == expected


def test_a_named_callback_failing_on_one_type_fails_alike_and_rolls_back():
    # `len` of an int has no function at all: the call fails at the third
    # element, after the first two found the native method.
    failing = '["ab", [1], 5].map(Fn("len"))'
    g = kw.Graph()
    messages = failure_messages(g, failing, query=True)
    assert len(set(messages)) == 1, messages
    assert "Function not found: len" in messages[0], messages[0]
    assert_unit_takes_back_the_failure(g, failing)


def test_a_named_callback_meets_the_operation_limit_where_it_is_counted():
    # Each element's `this` form that finds nothing still counts: the
    # limit falls at the same element on every way.
    g = kw.Graph()
    script = 'fn len(x) { x } let a = []; for i in 0..200000 { a.push(i); } a.map(Fn("len")).len()'
    g.set_limits(max_operations=500000)
    outcomes = failure_messages(g, script, query=True)
    assert len(set(outcomes)) == 1, outcomes
