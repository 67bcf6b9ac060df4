"""Closures made and called as users write them, through every way a script
runs (execute, atomic=True, query, dry_run): closures of 0 to 6 captures
made at every pass and called with 0 to 6 arguments, through `.call`, a
pointer of a named function, a map holding the closure and a curried
closure; callees that change between passes; closures that outlive their
maker; and a failure inside the callee, which a `try` around the call
catches while the loop goes on."""

import pytest

import knotwarden as kw

from every_way import assert_unit_takes_back_the_failure

N = 40


def _closure(captures, arity, form):
    lets = " ".join(f"let c{k} = i * {k + 2};" for k in range(captures))
    params = [f"p{k}" for k in range(arity)]
    args = ["i"] + [f"(i + {k})" for k in range(1, arity)] if arity else []
    terms = params + [f"c{k}" for k in range(captures)]
    body = " + ".join(terms) if terms else "1"
    plist, alist = ", ".join(params), ", ".join(args)
    if form == "call":
        make, call = f"let f = |{plist}| {body};", f"f.call({alist})"
    elif form == "map":
        make, call = f"let m = #{{f: |{plist}| {body}}};", f"m.f.call({alist})"
    else:
        more = f"q, {plist}" if plist else "q"
        make, call = f"let f = (|{more}| q * 1000 + {body}).curry(i);", f"f.call({alist})"
    script = f"let s = 0; for i in 0..{N} {{ {lets} {make} s += {call}; }} s"

    def one(i):
        vals = ([i] + [i + k for k in range(1, arity)] if arity else []) + [i * (k + 2) for k in range(captures)]
        v = sum(vals) if vals else 1
        return v + (i * 1000 if form == "curry" else 0)

    return script, sum(one(i) for i in range(N))


CASES = [_closure(c, a, form) for form in ("call", "map", "curry") for c, a in ((0, 0), (1, 1), (3, 2), (6, 6), (4, 0), (0, 5))]
CASES += [
    # A named function's pointer, then a closure in its place from the third pass.
    ("fn g(a, b) { a * b } let f = Fn(\"g\"); let s = 0; for i in 0..6 { s += f.call(i, 2); "
     "if i == 2 { let k = 100; f = |a, b| a + b + k; } } s",
     sum(i * 2 for i in range(3)) + sum(i + 2 + 100 for i in range(3, 6))),
    # Closures kept past the pass and the function that made them.
    ("fn mk(c) { let d = c * 2; |x| x + c + d } let fs = []; for i in 0..5 { fs.push(mk(i)); } "
     "let s = 0; for f in fs { s += f.call(1); } s", sum(1 + 3 * i for i in range(5))),
    ("let fs = []; for i in 0..4 { let c = i; let f = || c; c += 10; fs.push(f); } fs.map(|f| f.call())",
     [10, 11, 12, 13]),
    # Recursion through the pointer a closure captures.
    ("let f = 0; f = |n| if n < 2 { n } else { f.call(n - 1) + f.call(n - 2) }; let s = 0; "
     "for i in 0..10 { s += f.call(i); } s", 88),
    # A failure in the callee, caught around the call.
    ("let s = 0; for i in 0..6 { let c = i; let f = |x| if x == 3 { throw \"no\" } else { x + c }; "
     "try { s += f.call(i); } catch { s += 1000; } } s", sum(2 * i for i in range(6) if i != 3) + 1000),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_closures_and_calls_agree_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.query(script) == expected
    assert g.dry_run(script).result == expected


def test_a_failing_argument_fails_alike_and_rolls_back():
    script = "let s = 0; for i in 0..5 { let c = i; let f = |a, b| a + b + c; s += f.call(i, [1, 2][i]); } s"
    g = kw.Graph()
    messages = []
    for run in (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.query(s),
                lambda s: g.dry_run(s)):
        with pytest.raises(kw.KnotwardenError) as e:
            run(script)
        messages.append(str(e.value))
    assert len(set(messages)) == 1, messages
    # A write before the failure is kept only without atomic=True.
    assert_unit_takes_back_the_failure(g, script)
