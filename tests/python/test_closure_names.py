"""Whether a function pointer is a closure's, as scripts ask it (the
`is_anonymous` property and function, the function metadata) and as their
failures show it, through every way a script runs."""

import pytest

import knotwarden as kw
from every_way import failure_messages

FUNCTIONS = "fn named(x) { x + 1 } fn make(k) { |x| x + k } fn id(v) { v } "

CASES = [
    ("let f = |x| x; [f.is_anonymous, is_anonymous(f)]", [True, True]),
    ("let k = 1; let f = |x| x + k; [f.is_anonymous, f.curry(2).is_anonymous]", [True, True]),
    ("let f = Fn(\"named\"); [f.is_anonymous, is_anonymous(f.curry(1))]", [False, False]),
    ("[make(2).is_anonymous, id(|| 1).is_anonymous, #{g: Fn(\"id\")}.g.is_anonymous]", [True, True, False]),
    ("let f = 0; let h = || f; f = |x| x; [f.is_anonymous, h.is_anonymous]", [True, True]),
    ("get_fn_metadata_list().filter(|m| !m.is_anonymous).map(|m| m.name).len()", 3),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_a_pointer_knows_it_is_a_closure_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    script = FUNCTIONS + script
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected


ERRORS = [
    ("let f = |x| x / 0; f.call(1)", "in closure call"),
    ("[1, 0].map(|x| 1 / x)", "in closure call"),
    ("fn bad(x) { x / 0 } Fn(\"bad\").call(1)", "in call to function 'bad'"),
]


@pytest.mark.parametrize("script,shown", ERRORS)
def test_a_failure_says_whether_a_closure_failed(script, shown):
    g = kw.Graph()
    script = FUNCTIONS + script
    for message in failure_messages(g, script, error=Exception):
        assert shown in message
