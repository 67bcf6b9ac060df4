"""Script functions and closures called in loops by every form a script
writes a call in (a named call, a closure's `.call` and `call(c, ...)`,
`Fn("name").call`, a kept pointer through `call(p, ...)`, a capturing
closure), with 0 to 6 arguments, the same local passed at more than one
position, a callee that changes its parameters (the caller's locals stay as
they were) and values the caller holds across the call: the values
generated here and computed beside them in Python. Then recursion to the
bound on call levels and past it, and a callee's failure, caught and not.
Through every way a script runs, with the optimizer on."""

import pytest

import knotwarden as kw
from every_way import ROADS

# A form: what it defines ($P the parameters, $B the body) and its call
# ($A the arguments). A capturing closure adds `k` to its value.
FORMS = {
    "named": ("fn f($P) { $B }", "f($A)", False),
    "dot call": ("let c = |$P| { $B };", "c.call($A)", False),
    "call keyword": ("let c = |$P| { $B };", "call(c, $A)", False),
    "by name": ("fn f($P) { $B }", 'Fn("f").call($A)', False),
    "kept pointer": ('fn f($P) { $B } let p = Fn("f");', "call(p, $A)", False),
    "capturing dot call": ("let c = |$P| { $B + k };", "c.call($A)", True),
    "capturing call keyword": ("let c = |$P| { $B + k };", "call(c, $A)", True),
}

# Argument n of a call in pass i: its text and its value.
ARGS = [
    ("i", lambda i, k: i),
    ("i * 3 + 1", lambda i, k: i * 3 + 1),
    ("t", lambda i, k: 7),
    ("t + i", lambda i, k: 7 + i),
    ("i % 2", lambda i, k: i % 2),
    ("100 - i", lambda i, k: 100 - i),
]


def script_and_value(form, arity, same):
    define, call, captures = FORMS[form]
    params = ", ".join(f"p{n}" for n in range(arity))
    # Each parameter weighed by its place, changed, and weighed again.
    body = " ".join(f"r += p{n} * {n + 1}; p{n} += 1000; r += p{n} % 1000;" for n in range(arity))
    body = f"let r = 0; {body} r"
    picked = [ARGS[0] if same else ARGS[n % len(ARGS)] for n in range(arity)]
    args = ", ".join(text for text, _ in picked)
    text = call.replace("$A", args)
    script = (
        "let k = 5; let t = 7; let out = []; "
        + define.replace("$P", params).replace("$B", body)
        + f" for i in 0..6 {{ let v = {text}; out.push(v); out.push(i * 10 + {text}); k += 1; }} [out, k, t]"
    )
    out = []
    k = 5
    for i in range(6):
        values = [of(i, k) for _, of in picked]
        v = sum(x * (n + 1) + x % 1000 for n, x in enumerate(values)) + (k if captures else 0)
        out += [v, i * 10 + v]
        k += 1
    return script, [out, k, 7]


ROWS = [(form, arity, same) for form in FORMS for arity in range(7) for same in (False, True) if arity >= 2 or not same]

RECURSIONS = {
    "named": "fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(N)",
    "by name": 'fn f(n) { if n == 0 { 0 } else { 1 + Fn("f").call(n - 1) } } Fn("f").call(N)',
    "closure": "fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } let c = |n| f(n); call(c, N)",
}

FAILURES = [
    # Caught on each pass it is thrown, then not caught.
    ("fn f(a) { if a % 2 == 1 { throw `odd ${a}`; } a } let out = []; "
     "for i in 0..4 { try { out.push(f(i)); } catch (e) { out.push(e); } } out",
     [0, "odd 1", 2, "odd 3"], None),
    ("let c = |a| { if a == 2 { throw `no ${a}`; } a }; let s = 0; for i in 0..4 { s += c.call(i); } s", None,
     "Runtime error: no 2 (line 1, position 27)\nin closure call (line 1, position 85)"),
    ("fn f(a, b) { a / b } let s = 0; for i in 0..4 { s += call(Fn(\"f\"), 10, 2 - i); } s", None,
     "Division by zero: 10 / 0 (line 1, position 16)\nin call to function 'f' (line 1, position 54)"),
]


def runs(g):
    return {way: (lambda s, run=run: run(g, s)) for way, run in ROADS.items()}


WAYS = list(ROADS)


@pytest.mark.parametrize("way", WAYS)
def test_generated_calls_give_the_values_computed_beside_them(way):
    run = runs(kw.Graph())[way]
    for form, arity, same in ROWS:
        script, expected = script_and_value(form, arity, same)
        # Twice: the second run finds the sites the first left.
        assert run(script) == expected, script
        assert run(script) == expected, script


@pytest.mark.parametrize("way", WAYS)
def test_recursion_stops_at_the_bound_on_call_levels(way):
    run = runs(kw.Graph())[way]
    for form, script in RECURSIONS.items():
        deepest = 30 if form == "closure" else 31
        assert run(script.replace("N", str(deepest))) == deepest, form
        with pytest.raises(kw.KnotwardenError) as caught:
            run(script.replace("N", str(deepest + 1)))
        assert str(caught.value) == "Error: Resource limit 'script.max_call_levels' exceeded (limit 32)", form


@pytest.mark.parametrize("way", WAYS)
def test_a_callees_failure_stands_where_it_was_raised(way):
    run = runs(kw.Graph())[way]
    for script, value, message in FAILURES:
        if message is None:
            assert run(script) == value, script
            continue
        with pytest.raises(kw.KnotwardenError) as caught:
            run(script)
        assert str(caught.value) == message, script
