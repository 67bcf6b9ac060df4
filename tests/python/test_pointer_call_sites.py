"""Pointer calls (`f.call(...)`) as users write them, through execute,
atomic=True and dry_run: the callee's kind (a closure of 0 to 4 captures,
`Fn` of a named function, a curried closure) crossed with 0 to 6 arguments,
a callee that the loop replaces after the call site has kept it, and how
the callee ends (its value, an early `return`, a `throw` the loop
catches); then the operation limit falling inside such a loop, whose error
must be the same in every way the script runs and must roll an atomic
run back."""

import pytest

import knotwarden as kw
from every_way import assert_unit_takes_back_the_failure, assert_value_every_way, failure_messages

N = 12
KINDS = [("closure", c) for c in range(5)] + [("fn", 0), ("curried", 2)]
ENDS = ["value", "return", "throw"]


def _callee(kind, captures, arity, end, tag):
    """The callee's text (what makes it, and a named function's definition).
    It ends early on its first argument (at once without one)."""
    params = [f"p{k}" for k in range(arity)]
    body = " + ".join(params + [f"c{k}" for k in range(captures)]) or "1"
    plist = ", ".join(params)
    first = params[0] if params else None
    cond = {"return": 4, "throw": 5}.get(end)
    test = "true" if first is None else f"{first} == {cond}"
    early = {"value": "", "return": f"if {test} {{ return 40 + {tag}; }} ",
             "throw": f"if {test} {{ throw \"callee\" }} "}[end]
    if kind == "fn":
        return f"Fn(\"g{tag}\")", f"fn g{tag}({plist}) {{ {early}{body} + {tag} }} "
    if kind == "curried":
        more = f"q, {plist}" if plist else "q"
        return f"(|{more}| {{ {early}q * 1000 + {body} + {tag} }}).curry(7)", ""
    return f"|{plist}| {{ {early}{body} + {tag} }}", ""


def _expected(kind, captures, arity, end, tag, i):
    """The call's value at pass i, or None where the callee throws."""
    args = [i] + [i + k for k in range(1, arity)] if arity else []
    stops = end != "value" and (not args or args[0] == (4 if end == "return" else 5))
    if stops:
        return 40 + tag if end == "return" else None
    # (A named function sees no locals: no captures.)
    caps = [k + 2 for k in range(captures)] if kind != "fn" else []
    terms = args + caps
    return (sum(terms) if terms else 1) + tag + (7000 if kind == "curried" else 0)


def _script(kind, captures, arity, end, changes):
    """The callee is made once before the loop, so the call site keeps it
    from pass to pass; where it changes, another takes its place after the
    third pass's call."""
    lets = " ".join(f"let c{k} = {k + 2};" for k in range(captures))
    args = ", ".join(["i"] + [f"(i + {k})" for k in range(1, arity)] if arity else [])
    make_a, head_a = _callee(kind, captures, arity, end, 1)
    make_b, head_b = _callee(kind, captures, arity, end, 2)
    change = f" if i == 2 {{ f = {make_b}; }}" if changes else ""
    script = (f"{head_a}{head_b}{lets} let f = {make_a}; let s = 0; for i in 0..{N} {{ "
              f"try {{ s += f.call({args}); }} catch {{ s += 100000; }}{change} }} s")
    total = 0
    for i in range(N):
        v = _expected(kind, captures, arity, end, 2 if changes and i >= 3 else 1, i)
        total += 100000 if v is None else v
    return script, total


CASES = [(k, c, a, e, ch) for (k, c) in KINDS for a in range(7) for e in ENDS for ch in (False, True)
         if (a + c + ENDS.index(e) + ch) % 2 == 0 or a in (0, 6)]


@pytest.mark.parametrize("kind,captures,arity,end,changes", CASES)
def test_pointer_calls_agree_in_every_way_a_script_runs(kind, captures, arity, end, changes):
    script, expected = _script(kind, captures, arity, end, changes)
    g = kw.Graph()
    assert g.execute(script) == expected, script
    assert g.execute(script, atomic=True) == expected, script
    assert g.dry_run(script).result == expected, script


@pytest.mark.parametrize("kind,captures", KINDS)
def test_the_operation_limit_inside_pointer_calls_fails_alike_and_rolls_back(kind, captures):
    script, _ = _script(kind, captures, 3, "value", True)
    write = 'g.add_v("x").iterate(); '
    g = kw.Graph()
    g.set_limits(max_operations=150)
    messages = []
    for run in (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s)):
        with pytest.raises(kw.KnotwardenError) as e:
            run(script)
        messages.append(str(e.value))
    assert len(set(messages)) == 1, messages
    assert "max_operations" in messages[0]
    with pytest.raises(kw.KnotwardenError):
        g.execute(write + script, atomic=True)
    assert g.execute("g.V().count().next()") == 0


@pytest.mark.parametrize("kind", ["closure", "fn", "curried"])
@pytest.mark.parametrize("arity", range(1, 7))
def test_a_pointer_callee_finds_each_parameter_by_its_name(kind, arity):
    # Text evaluated inside the callee finds its parameters by name, not by
    # the places the compile gave them: every parameter, a curried one too,
    # must carry its name in the frame the call made.
    params = [f"p{k}" for k in range(arity)]
    names = (["q"] if kind == "curried" else []) + params
    weighted = " + ".join(f"{n} * {10 ** k}" for k, n in enumerate(names))
    body = f"eval(\"{weighted}\")"
    plist = ", ".join(names)
    if kind == "fn":
        head, make = f"fn g({plist}) {{ {body} }} ", "Fn(\"g\")"
    elif kind == "curried":
        head, make = "", f"(|{plist}| {{ {body} }}).curry(9)"
    else:
        head, make = "", f"|{plist}| {{ {body} }}"
    args = ", ".join(f"(i + {k + 1})" for k in range(arity))
    script = f"{head}let f = {make}; let s = 0; for i in 0..3 {{ s += f.call({args}); }} s"
    values = lambda i: ([9] if kind == "curried" else []) + [i + k + 1 for k in range(arity)]
    expected = sum(sum(v * 10 ** k for k, v in enumerate(values(i))) for i in range(3))
    g = kw.Graph()
    assert g.execute(script) == expected, script
    assert g.execute(script, atomic=True) == expected, script
    assert g.dry_run(script).result == expected, script


# `call(pointer, values...)`, where the pointer decides how the value after
# it is taken: a function it names takes a variable (or `this`) by
# reference once the later values are made, unless the variable is a
# closure's shared cell, whose value goes as it stands; a linked function
# or a closure takes every value in its turn. Later values that change the
# variable tell the ways apart.
CALL_SYNTAX = [
    ('let x = [1]; let f = || { x.push(7); 1 }; [call(Fn("push"), x, f.call()), x]', [None, [1, 7]]),
    ('let x = [1]; [call(Fn("push"), x, { x = [5]; 2 }), x]', [None, [5, 2]]),
    ('fn g(a, b) { a.len() * 10 + b } let x = [1]; [call(Fn("g"), x, { x = [5, 6]; 2 }), x]', [22, [5, 6]]),
    ('fn g(a, b) { a.len() * 10 + b } let x = [1]; [call(Fn("g").curry([0, 0]), { x = [5, 6]; 2 }), x]',
     [22, [5, 6]]),
    ('let p = |a, b| a.len() * 10 + b; let x = [1]; let f = || { x.push(7); 1 }; [call(p, x, f.call()), x]',
     [21, [1, 7]]),
    ('fn m() { call(Fn("push"), this, { this.len() }); this } [1, 2].m()', [1, 2, 2]),
    ('fn h(n) { n + 1 } const c = 4; call(Fn("max"), global::c, h(7))', 8),
    ('let s = []; for i in 0..3 { s.push(call(Fn("push"), s, i * 10)); } s', [0, None, 10, None, 20, None]),
]


@pytest.mark.parametrize("script,expected", CALL_SYNTAX)
def test_call_syntax_takes_the_value_after_the_pointer_as_the_pointer_decides(script, expected):
    assert_value_every_way(script, {}, expected)


@pytest.mark.parametrize("script,message", [
    # The values after a name nobody has are made before the name is read.
    ('call(Fn("push"), nosuch, 1 / 0)', "Division by zero"),
    ('call(Fn("push"), nosuch, 5)', "Variable not found: nosuch"),
    ('let s = 0; for i in 0..100 { s += call(Fn("max"), i, { let t = i * 2; t }); } s', "max_operations"),
])
def test_call_syntax_fails_alike_in_every_way_and_rolls_back(script, message):
    g = kw.Graph()
    g.set_limits(max_operations=300)
    messages = failure_messages(g, script, query=True)
    assert len(set(messages)) == 1 and message in messages[0], messages
    assert_unit_takes_back_the_failure(g, script)


# A closure's captured cells as its calls read and change them: called by
# `.call` and by `call(f, ...)`, the capture changed by the closure at each
# call and by its maker between calls, from an array's callback, and after
# the function that made it has returned.
CAPTURES = [
    ("let c = 1; let f = |x| { c += x; c }; let a = f.call(2); c += 10; let b = call(f, 3); [a, b, c]",
     [3, 16, 16]),
    ("let c = 1; let d = 5; let f = |x| x + c + d; let s = 0; "
     "for i in 0..20 { s += f.call(i) + call(f, i); if i == 9 { c = 100; } } [s, [1, 2].map(f)]",
     [2600, [106, 107]]),
    ("fn mk(k) { let n = 0; |x| { n += 1; x * k + n } } let f = mk(3); let g = mk(5); "
     "let r = [f.call(1), call(f, 1), g.call(1)]; let a = [3, 1, 2]; a.sort(|x, y| call(f, x) - call(f, y)); [r, a]",
     [[4, 5, 6], [1, 2, 3]]),
]


@pytest.mark.parametrize("script,expected", CAPTURES)
def test_captured_cells_agree_in_every_way_a_script_runs(script, expected):
    assert_value_every_way(script, {}, expected)


# `call(f, ...)` of a closure held in a local, its values read where they
# stand: a loop counter, an integer, a string and an array that grow, and a
# variable the callee captures and changes; no value at all.
READS_IN_PLACE = [
    ("let a = [1]; let c = 1; let f = |x, y, z| { c += 1; x * 100 + y.len() * 10 + z + c }; let s = []; "
     "for i in 0..3 { s.push(call(f, i, a, c)); a.push(i); } [s, c]",
     [[14, 126, 238], 4]),
    ('let t = "ab"; let k = 5; let f = |p, q, r| p + q.len() + r + k; let s = 0; '
     'for i in 0..4 { s += call(f, i, t, 7); t += "c"; } s',
     68),
    ("let c = 2; let f = || { c *= 2; c }; let s = 0; for i in 0..5 { s += call(f); } [s, c]", [124, 64]),
]


@pytest.mark.parametrize("script,expected", READS_IN_PLACE)
def test_a_call_of_a_local_reads_its_values_where_they_stand_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


@pytest.mark.parametrize("arity", range(4))
def test_the_operation_limit_inside_a_call_of_a_local_fails_alike_and_rolls_back(arity):
    params = ", ".join(f"p{k}" for k in range(arity))
    args = "".join(f", {v}" for v in ["i", "3", "i"][:arity])
    script = f"let c = 1; let f = |{params}| {{ c += 1; c }}; let s = 0; for i in 0..100 {{ s += call(f{args}); }} s"
    g = kw.Graph()
    g.set_limits(max_operations=150)
    messages = failure_messages(g, script, query=True)
    assert len(set(messages)) == 1 and "max_operations" in messages[0], messages
    assert_unit_takes_back_the_failure(g, script)
