"""Statements as users write them, through every way a script runs (execute,
atomic=True, query, dry_run): constants read by functions and closures,
exported variables, `throw` caught in place and through nested `try`s, a
`return` that ends the script, `break` with a value as a function's value,
switches whose guards are evaluated, and blocks and `try`s nested deeper than
a few levels."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages


def _nested_tries(depth):
    opens = "try { " * depth
    closes = " } catch (e) { throw e + 1; }" * (depth - 1) + " } catch (e) { s += e; }"
    return f"let s = 0; for n in 0..6 {{ {opens}if n % 2 == 1 {{ throw n; }} s += 1;{closes} }} s"


def _nested_blocks(depth):
    return "let s = 0; for i in 0..10 { " + "{ " * depth + "const c = i * 2; s += c;" + " }" * depth + " } s"


CASES = [
    # A constant of the top level, read by a function (through `global`) and a closure.
    ("const K = 5; fn f(x) { x + global::K } let g = |x| x * K; f(1) + g.call(2) + h", {"h": 1}, 17),
    ("export const E = 3; export let V = 4; let s = 0; for i in 0..3 { const c = E * i; s += c + V; } s", {}, 21),
    # `throw` caught in place, and a `return` ending the script early.
    ("let s = 0; for i in 0..10 { try { if i % 3 == 0 { throw i; } s += 1; } catch (e) { s += e * 10; } } s", {}, 186),
    ("let s = 0; for i in 0..10 { if i == h { return s * 100; } s += i; } s", {"h": 4}, 600),
    # `break` with a value as the loop's value, the function's.
    ("fn first_over(t) { let s = 0; for i in 0..100 { s += i; if s > t { break s; } } } first_over(20)", {}, 21),
    # ... over an array (the loop the tree steps), to its end (unit), and `while`/`do` loops as values.
    ("fn pick(xs, t) { for x in xs { if x > t { break x * 10; } } } [pick([1, 5, 9], h), pick([1, 2], h) == ()]",
     {"h": 4}, [50, True]),
    ("fn root_over(t) { let n = 0; while true { n += 1; if n * n > t { break n; } } } root_over(50)", {}, 8),
    ("let n = 0; do { n += 1; if n == h { break n * 3; } } while n < 10", {"h": 4}, 12),
    ("let s = 0; for x in [4, 7, 2] { s += x; if s > h { break s; } }", {"h": 10}, 11),
    # Guards evaluated, falling on to the next case and to the default.
    ("let s = 0; for i in 0..12 { switch i % 4 { 0 if s > 2 => s += 10, 1 | 2 if i > 4 => { s += i; } "
     "0..4 if i == 3 => s -= 1, _ => s += 1 } } s", {}, 45),
    (_nested_tries(11), {}, 3 + (1 + 10) + (3 + 10) + (5 + 10)),
    # Texts `eval`'d again in every run, more of them than a script keeps.
    ("let s = 0; for k in 1..=300 { s += eval(\"let t = 0; for i in 0..\" + k + \" { t += 1; } const c = t; c\"); } s",
     {}, 45150),
    ("let s = 0; for k in 0..20 { eval(\"if k % 3 == 0 { s += k; } else { try { throw k; } catch (e) { s -= e; } }\"); } s",
     {}, 63 - 127),
    (_nested_blocks(12), {}, 90),
]


@pytest.mark.parametrize("script,params,expected", CASES)
def test_statements_give_their_values_in_every_way_a_script_runs(script, params, expected):
    assert_value_every_way(script, params, expected)


FAILURES = [
    # A throw nothing catches, with its value in the message.
    ("let s = 0; for i in 0..5 { if i == 3 { throw \"three: \" + i; } s += i; } s", "three: 3"),
    # A guard that is no bool.
    ("let s = 0; for i in 0..5 { switch i { 3 if i => s += 1, _ => s += 2 } } s", "bool"),
    # A constant changed in place.
    ("const K = [1]; for i in 0..3 { if i == 2 { K.push(i); } } K", "constant"),
]


@pytest.mark.parametrize("script,message", FAILURES)
def test_statement_failures_are_errors_in_every_way_a_script_runs(script, message):
    for shown in failure_messages(kw.Graph(), script, query=True):
        assert message in shown.lower()
