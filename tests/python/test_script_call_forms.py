"""Every form of a call with arguments the program computes, methods of
computed receivers and a string element grown in place give their values
through every way a script runs (every_way.py); a local a method takes
by value keeps its own."""

import pytest

import knotwarden as kw

from every_way import assert_value_every_way, failure_messages

HEAD = ("fn h(a, b) { a * 10 + b } let f = |a, b| a * 10 + b; let k = 2; let g = |a, b| a * 10 + b + k; "
        "let p = Fn(\"h\"); ")
FORMS = ["h(A, B)", "f.call(A, B)", "call(f, A, B)", "call(g, A, B)", "call(Fn(\"h\"), A, B)",
         "Fn(\"h\").call(A, B)", "call(p, A, B)", "call(Fn(\"max\"), A, B)"]
# Each pair of arguments, and its values at the pass i.
ARGS = [
    ("i", "1", lambda i: (i, 1)),
    ("i % 7", "i % 3", lambda i: (i % 7, i % 3)),
    ("(i + 1) * 2", "-i", lambda i: ((i + 1) * 2, -i)),
    ("i", "h(i, 2)", lambda i: (i, i * 10 + 2)),
    ("k", "i", lambda i: (2, i)),
]


def _expected(form, values):
    total = 0
    for i in range(6):
        x, y = values(i)
        if "max" in form:
            total += max(x, y)
        else:
            total += x * 10 + y + (2 if form.startswith("call(g") else 0)
    return total


def _calls():
    for form in FORMS:
        for a, b, values in ARGS:
            call = form.replace("A", a, 1).replace("B", b, 1)
            expected = _expected(form, values)
            yield HEAD + f"let s = 0; for i in 0..6 {{ s += {call}; }} s", expected
            yield (HEAD + f"fn run(f, g, p) {{ let k = 2; let s = 0; for i in 0..6 {{ s += {call}; }} s }} "
                   "run(f, g, p)", expected)


@pytest.mark.parametrize("script,expected", list(_calls()))
def test_call_forms_give_their_values_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


CASES = [
    # Methods of values the program computes, natives with the engine's context.
    ("let c = 0.0; for i in 0..10 { c += (i % 4).to_float(); } c", 13.0),
    ("let c = 0; for i in 0..10 { c += (i - 5).abs() + (\"ab\" + i).len(); } c", 25 + 30),
    ("let c = \"\"; for i in 0..4 { c += (i * 2).to_string() + i.to_debug(); } c", "00214263"),
    # A method that takes its receiver by value works on a copy of the local.
    ("let x = \"abcdef\"; let s = []; for i in 0..3 { s.push(x.to_string()); } [s, x]",
     [["abcdef"] * 3, "abcdef"]),
    ("let x = \"abc\"; let n = 0; for i in 0..3 { n += to_string(x).len(); } [n, x]", [9, "abc"]),
    # A string element grown in place, the text it came from unchanged.
    ("let t = \"ab\"; let a = [t, \"\"]; let b = a; for i in 0..5 { a[i % 2] += \"kw\"; } [a, b, t]",
     [["abkwkwkw", "kwkw"], ["ab", ""], "ab"]),
    ("let m = #{x: \"\"}; for i in 0..3 { m.x += `${i}`; m[\"x\"] += \"-\"; } m.x", "0-1-2-"),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_methods_and_elements_give_their_values_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


# `call(p, ...)` whose values run code: a call, a recursion into the
# function that makes the call with a pointer of another kind, values that
# change the pointer before the call takes it. Each pointer kind at pass i.
POINTERS = [("|a, b| a * 10 + b", lambda a, b: a * 10 + b),
            ("Fn(\"h\")", lambda a, b: a * 10 + b),
            ("Fn(\"h3\").curry(7)", lambda a, b: 700 + a * 10 + b)]
RUNNING = [
    ("h(i, 2), 1", lambda i: (i * 10 + 2, 1), None),
    ("i, k(2, if i % 2 == 0 { Fn(\"h\") } else { |a, b| a - b })", lambda i: (i, None), "k"),
    ("{ p = |a, b| a + b; i }, 1", lambda i: (i, 1), "changed"),
]
K_HEAD = ("fn h(a, b) { a * 10 + b } fn h3(x, a, b) { x * 100 + a * 10 + b } "
          "fn k(n, q) { if n == 0 { 0 } else { call(q, k(n - 1, |a, b| a + b), n) } } ")


def _k(n, q):
    # k(n, q): q of k(n - 1, +) and n; the innermost is 0.
    return 0 if n == 0 else q(_k(n - 1, lambda a, b: a + b), n)


def _running_calls():
    for pointer, f in POINTERS:
        for values, made, kind in RUNNING:
            total = 0
            for i in range(5):
                # (The pointer is read before its values: a value that
                # changes it changes the later passes' pointer.)
                g = f if kind != "changed" or i == 0 else (lambda a, b: a + b)
                a, b = made(i)
                if kind == "k":
                    b = _k(2, (lambda x, y: x * 10 + y) if i % 2 == 0 else (lambda x, y: x - y))
                total += g(a, b)
            yield K_HEAD + f"let p = {pointer}; let s = 0; for i in 0..5 {{ s += call(p, {values}); }} s", total


@pytest.mark.parametrize("script,expected", list(_running_calls()))
def test_pointer_calls_after_values_that_run_code_give_their_values_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


def test_a_pointer_by_name_called_through_its_call_method_recurses_as_a_named_call():
    # The same call levels as a call by name: the limit is met at the same depth.
    script = "fn r(n) { if n == 0 { 0 } else { 1 + Fn(\"r\").call(n - 1) } } r(20)"
    assert_value_every_way(script, {}, 20)


# `Fn("f").call(...)` of every width, its last value of each kind (a
# literal, the loop's variable, a variable a closure captured and changes,
# an operator's value, a call), on the top-level list, in a function and
# in a closure; and the callee's failures, which give one message every
# way a script runs.
LASTS = [("7", lambda i, c: 7), ("i", lambda i, c: i), ("c", lambda i, c: c),
         ("i % 4 + c", lambda i, c: i % 4 + c), ("h(i)", lambda i, c: i * 2)]
PLACES = ["let s = 0; for i in 0..5 { BUMP s += CALL; } s",
          "fn run() { let c = 5; let bump = || { c += 1; c }; let s = 0; for i in 0..5 { BUMP s += CALL; } s } run()",
          "let s = 0; let g = || { for i in 0..5 { BUMP s += CALL; } s }; g.call()"]


def _named_pointer_calls():
    for n in range(7):
        for last, value in LASTS if n else LASTS[:1]:
            args = ", ".join(["i"] + [str(k) for k in range(1, n - 1)] + [last])[: None] if n > 1 else (
                last if n == 1 else "")
            params = ", ".join(f"p{k}" for k in range(n))
            head = f"fn h(x) {{ x * 2 }} fn f({params}) {{ 1{''.join(f' + p{k} * {k + 1}' for k in range(n))} }} "
            for place in PLACES:
                for bump in ("", "bump.call(); "):
                    total, c = 0, 5
                    for i in range(5):
                        if bump:
                            c += 1
                        vals = ([i] + list(range(1, n - 1)) + [value(i, c)]) if n > 1 else (
                            [value(i, c)] if n == 1 else [])
                        total += 1 + sum(v * (k + 1) for k, v in enumerate(vals))
                    script = ("let c = 5; let bump = || { c += 1; c }; " + head +
                              place.replace("BUMP ", bump).replace("CALL", f"Fn(\"f\").call({args})"))
                    yield script, total


@pytest.mark.parametrize("script,expected", list(_named_pointer_calls()))
def test_named_pointer_calls_of_every_width_give_their_values_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


@pytest.mark.parametrize("callee,needle", [
    ("fn f(a, b) { if a == 3 { a / (b - b) } else { a + b } }", "Division by zero"),
    ("fn f(a, b) { if a == 2 { throw `t${a}`; } a + b }", "t2"),
    ("fn f(a) { a }", "Function not found"),
    ("fn f(a, b) { if a == 0 { b } else { Fn(\"f\").call(a, b) } }", "max_call_levels"),
])
def test_named_pointer_calls_that_fail_give_one_message_every_way(callee, needle):
    g = kw.Graph()
    messages = failure_messages(g, callee + " let s = 0; for i in 0..5 { s += Fn(\"f\").call(i, 1); } s", query=True)
    assert needle.lower() in messages[0].lower(), messages[0]
    assert len(set(messages)) == 1, messages


# A map's method is the function the map holds under its name, however
# the function came there (an entry that held a plain value, a mixin, a
# whole new map, a copy), else the method of maps.
MAP_METHODS = [
    ("let m = #{a: 1, len: 0}; let s = []; for i in 0..3 { if i == 1 { m.len = || 99; } s.push(m.len()); } s",
     [2, 99, 99]),
    ("let m = #{a: 1, len: 0}; let s = []; for i in 0..3 { if i == 1 { m[\"len\"] = || this.a + 5; } "
     "s.push(m.len()); } s", [2, 6, 6]),
    ("let m = #{a: 1}; let s = []; for i in 0..3 { if i == 1 { m += #{len: || 7}; } s.push(m.len()); } s",
     [1, 7, 7]),
    ("let m = #{a: 1}; let s = []; for i in 0..3 { let c = m; if i == 1 { c.len = || 8; } "
     "s.push(m.len()); s.push(c.len()); } s", [1, 1, 1, 8, 1, 1]),
    ("let s = []; for i in 0..4 { let m = if i % 2 == 1 { #{a: 1, len: || 9} } else { #{a: 1, len: i} }; "
     "s.push(m.len()); } s", [2, 9, 2, 9]),
    ("let m = #{a: 1, len: || 3}; let s = []; for i in 0..3 { if i == 1 { m.len = 4; } s.push(m.len()); } s",
     [3, 2, 2]),
]


@pytest.mark.parametrize("script,expected", MAP_METHODS)
def test_map_methods_are_the_functions_maps_hold_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


# A constant (a container, its items and a map's entries with it) passed to
# a parameter is the callee's own writable copy in every call form, called
# from the top level and from inside a function; the constant stays as it
# was.
CONSTANT_FORMS = ["f(a)", "c.call(a)", "call(c, a)", "Fn(\"f\").call(a)", "p.call(a)", "call(p, a)"]
CONSTANTS = [
    ("const a = [1, [2]];", "x.push(3); x[1].push(4); x", [[1, [2, 4], 3], [1, [2]]]),
    ("const a = #{k: [2]};", "x.k.push(3); x.j = 1; x", [{"j": 1, "k": [2, 3]}, {"k": [2]}]),
    ("const a = 5;", "x += 1; x", [6, 5]),
]


@pytest.mark.parametrize("form", CONSTANT_FORMS)
@pytest.mark.parametrize("decl,body,expected", CONSTANTS)
def test_a_constant_argument_is_the_callees_to_change_in_every_call_form(form, decl, body, expected):
    fn = f"fn f(x) {{ {body} }} "
    locals_ = f"let c = |x| {{ {body} }}; let p = Fn(\"f\"); let r = {form}; [r, a]"
    assert_value_every_way(f"{fn}{decl} {locals_}", {}, expected)
    assert_value_every_way(f"{fn}fn run(a) {{ {locals_} }} {decl} run(a)", {}, expected)
