"""Calls of every arity around where a call's arguments stop fitting in the
call itself and move to the heap: each argument is read once, left to
right, and reaches its parameter, in every call form and every way a script
runs (execute, atomic=True, dry_run)."""

import pytest

import knotwarden as kw
from every_way import ROADS

ARITIES = range(0, 9)


def _forms(n):
    """(script, expected) for one arity: the arguments are side-effecting
    blocks that log their index, so a lost, repeated or reordered argument
    shows in the log as well as in the value."""
    params = ", ".join(f"p{i}" for i in range(n))
    args = ", ".join(f"{{ log.push({i}); {i} * 10 }}" for i in range(n))
    body = "[" + ", ".join(f"p{i}" for i in range(n)) + "]"
    expected = [[i * 10 for i in range(n)], list(range(n))]
    yield f"fn f({params}) {{ {body} }} let log = []; let r = f({args}); [r, log]", expected
    yield f"let log = []; let c = |{params}| {body}; let r = c.call({args}); [r, log]", expected
    yield f"fn f({params}) {{ {body} }} let log = []; let p = Fn(\"f\"); let r = p.call({args}); [r, log]", expected
    # Inside a function body and a loop, where calls are compiled apart
    # from the top level.
    yield (f"fn f({params}) {{ {body} }} fn h() {{ let log = []; let r = []; "
           f"for once in 0..1 {{ r = f({args}); }} [r, log] }} h()"), expected
    # The receiver of a method call is one argument more.
    yield (f"fn m({params}) {{ [this] + {body} }} let log = []; let x = 7; let r = x.m({args}); [r, log]",
           [[7] + [i * 10 for i in range(n)], list(range(n))])


CASES = [case for n in ARITIES for case in _forms(n)]


def _runs(g, script):
    return (run(g, script) for run in ROADS.values())


@pytest.mark.parametrize("script,expected", CASES)
def test_every_argument_read_once_in_order(script, expected):
    g = kw.Graph()
    for got in _runs(g, script):
        assert got == expected, script


@pytest.mark.parametrize("n", ARITIES)
def test_an_argument_that_fails_stops_the_call_where_it_stands(n):
    # Every position in turn throws: the arguments before it ran, the call
    # and those after it did not.
    g = kw.Graph()
    for bad in range(n):
        args = ", ".join(f"{{ throw \"at {i}\" }}" if i == bad else f"{{ log.push({i}); {i} }}" for i in range(n))
        params = ", ".join(f"p{i}" for i in range(n))
        script = (f"fn f({params}) {{ log.push(\"called\"); 0 }} let log = []; "
                  f"try {{ f({args}); }} catch (e) {{ log.push(e); }} log")
        for got in _runs(g, script):
            assert got == list(range(bad)) + [f"at {bad}"], script
