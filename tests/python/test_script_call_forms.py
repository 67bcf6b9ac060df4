"""Every form of a call with arguments the program computes, methods of
computed receivers and a string element grown in place give their values
through every way a script runs (every_way.py); a local a method takes
by value keeps its own."""

import pytest

from every_way import assert_value_every_way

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
