"""Built-in methods called on a local in a loop, where each call's site keeps
the native it found for the values' kinds: the local or an argument changing
kind between passes finds the native (or the missing function) of the new
kind, a method that is no method works on a copy of the local, one that
changes its receiver changes it, a native's failure and a value over a data
limit stop the run where the call stands. Through every way a script runs,
with the optimizer on."""

import pytest

import knotwarden as kw
from every_way import RUN_WAYS

CASES = [
    # The receiver changes kind: a string's, an array's, then a map's len.
    ('let t = "abcd"; let out = []; for i in 0..4 { out.push(t.len()); if i == 1 { t = [1, 2, 3]; } '
     "if i == 2 { t = #{a: 1}; } } out", [4, 4, 3, 1]),
    ("let k = -3; let out = []; for i in 0..4 { out.push(k.abs()); if i == 1 { k = -2.5; } } out", [3, 3, 2.5, 2.5]),
    # An argument changes kind: a string, then a char.
    ('let t = "hello"; let out = []; for x in ["l", \'o\', "z", \'h\'] { out.push(t.contains(x)); } out',
     [True, True, False, True]),
    # No method: the local stays as it was; a method: it changes.
    ('let t = "ab"; let out = []; for i in 0..3 { out.push(t.to_upper()); } [out, t]', [["AB", "AB", "AB"], "ab"]),
    ("let a = [1, 2, 3, 4]; let out = []; for i in 0..3 { out.push(a.pop()); } [out, a]", [[4, 3, 2], [1]]),
    ('let t = "a,b"; let n = 0; for i in 0..2 { let p = t.split(","); n += p.len(); t += ",c"; } n', 5),
    # A map's keys change: a new key, one of the method's name holding a
    # value, then a function, which the call then calls; the key removed;
    # another map in the local.
    ("let m = #{a: 1}; let out = []; for i in 0..5 { out.push(m.len()); if i == 1 { m.b = 2; } "
     "if i == 2 { m.len = 7; } if i == 3 { m.len = || 99; } } out", [1, 1, 2, 3, 99]),
    ('let m = #{a: 1, len: || 5}; let out = []; for i in 0..4 { out.push(m.len()); '
     'if i == 1 { m.remove("len"); } } out', [5, 5, 1, 1]),
    ("let m = #{a: 1}; let n = #{len: || 8}; let out = []; for i in 0..4 { out.push(m.len()); "
     "if i == 1 { m = n; } } out", [1, 1, 8, 8]),
]

FAILURES = [
    # The native fails on the pass its value no longer fits.
    ("let k = -5; let s = 0; for i in 0..4 { s += k.abs(); if i == 1 { k = -9223372036854775807 - 1; } } s",
     "Negation overflow: --9223372036854775808 (line 1, position 47)"),
    # The new kind has no such method.
    ('let k = 7; let out = []; for i in 0..3 { out.push(k.to_float()); k = "x"; } out',
     "Function not found: to_float (string) (line 1, position 53)"),
]

# The value a method makes is held to the data limits like any other.
OVER_LIMIT = 'let t = "a,b"; let n = 0; for i in 0..3 { let p = t.split(","); n += p.len(); t += ",c"; } n'


def runs(g):
    return {way: (lambda s, run=run: run(g, s)) for way, run in RUN_WAYS.items()}


@pytest.mark.parametrize("way", list(RUN_WAYS))
def test_methods_follow_their_values_kinds(way):
    run = runs(kw.Graph())[way]
    for script, expected in CASES:
        # Twice: the second run finds the sites the first left.
        assert run(script) == expected, script
        assert run(script) == expected, script


@pytest.mark.parametrize("way", list(RUN_WAYS))
def test_a_methods_failure_stands_where_its_call_does(way):
    run = runs(kw.Graph())[way]
    for script, message in FAILURES:
        with pytest.raises(kw.KnotwardenError) as caught:
            run(script)
        assert str(caught.value) == message, script


@pytest.mark.parametrize("way", list(RUN_WAYS))
def test_a_methods_value_over_a_limit_stops_the_run(way):
    g = kw.Graph()
    g.set_limits(max_array_size=3)
    with pytest.raises(kw.KnotwardenError, match="script.max_array_size"):
        runs(g)[way](OVER_LIMIT)
