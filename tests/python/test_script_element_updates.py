"""Elements of arrays and maps replaced, changed by their operator and read
in a loop, strings grown in place (by texts and by numbers), and
comparisons kept as values give the
values Python computes for them through every way a script runs
(every_way.runs), with the default limits and with none; the texts other
values hold stay as they were."""

import pytest

import knotwarden as kw
from every_way import failure_messages, runs

# Where the element is: (declaration of `c` around the element's first
# value E, the element as the script names it, how to reach it in the
# value the script gives back).
PLACES = [
    ("let c = [0, E, E];", "c[i % 2 + 1]", lambda c, i: (c, i % 2 + 1)),
    ("let c = #{a: 0, b: E};", "c.b", lambda c, i: (c, "b")),
    ('let c = #{a: 0, b: E}; let k = "b";', "c[k]", lambda c, i: (c, "b")),
    ("let c = #{rows: [E, E]};", "c.rows[i % 2]", lambda c, i: (c["rows"], i % 2)),
    ("let c = [[0, E], [0, E]];", "c[i % 2][1]", lambda c, i: (c[i % 2], 1)),
]
# The element's first value (vesk, Python), and the changes it takes:
# (statement with X for the element, what it makes of the old value).
KINDS = [
    ("5", 5, [("X += i;", lambda e, i: e + i), ("X -= i * 2;", lambda e, i: e - i * 2)]),
    ("2.5", 2.5, [("X += 0.5;", lambda e, i: e + 0.5), ("X *= 2;", lambda e, i: e * 2)]),
    ('"s"', "s", [('X += "ab";', lambda e, i: e + "ab"), ('X += "";', lambda e, i: e)]),
]
# Replacements, whatever the element held.
REPLACEMENTS = [
    ("X = i;", lambda e, i: i),
    ('X = "r";', lambda e, i: "r"),
    ("X = [i];", lambda e, i: [i]),
]
PASSES = 20


def _cases():
    for decl, name, where in PLACES:
        for first_v, first, changes in KINDS:
            for statement, step in changes + REPLACEMENTS[:1]:
                # The model: the script's containers as Python values.
                script_decl = decl.replace("E", first_v)
                c = {"let c = [0, E, E];": lambda: [0, first, first],
                     "let c = #{a: 0, b: E};": lambda: {"a": 0, "b": first},
                     'let c = #{a: 0, b: E}; let k = "b";': lambda: {"a": 0, "b": first},
                     "let c = #{rows: [E, E]};": lambda: {"rows": [first, first]},
                     "let c = [[0, E], [0, E]];": lambda: [[0, first], [0, first]]}[decl]()
                reads = []
                for i in range(PASSES):
                    holder, key = where(c, i)
                    holder[key] = step(holder[key], i)
                    reads.append(holder[key])
                body = statement.replace("X", name) + f" r.push({name});"
                script = f"{script_decl} let r = []; for i in 0..{PASSES} {{ {body} }} [c, r]"
                yield script, [c, reads]
    # A replacement then a change of the new value, at every place.
    for decl, name, where in PLACES:
        for statement, step in REPLACEMENTS:
            script = (f"{decl.replace('E', '1')} for i in 0..{PASSES} {{ {statement.replace('X', name)} }} c")
            c = {"let c = [0, E, E];": [0, 1, 1], "let c = #{a: 0, b: E};": {"a": 0, "b": 1},
                 'let c = #{a: 0, b: E}; let k = "b";': {"a": 0, "b": 1},
                 "let c = #{rows: [E, E]};": {"rows": [1, 1]},
                 "let c = [[0, E], [0, E]];": [[0, 1], [0, 1]]}[decl]
            for i in range(PASSES):
                holder, key = where(c, i)
                holder[key] = step(holder[key], i)
            yield script, c


def _graphs():
    unlimited = kw.Graph()
    unlimited.set_limits(unlimited=True)
    return [kw.Graph(), unlimited]


@pytest.mark.parametrize("script,expected", list(_cases()))
def test_elements_changed_in_a_loop_give_their_values_every_way(script, expected):
    for g in _graphs():
        for run in runs(g):
            assert run(script) == expected, script


# Strings grown in place: by a literal, by a local, by itself, by an
# empty text; a text another value holds stays as it was.
STRINGS = [
    ('let s = ""; for i in 0..50 { s += "ab"; } s', "ab" * 50),
    ('let s = "x"; let t = "yz"; for i in 0..5 { s += t; } [s, t]', ["x" + "yz" * 5, "yz"]),
    ('let s = "a"; for i in 0..4 { s += s; } s', "a" * 16),
    ('let s = "a"; let keep = s; for i in 0..3 { s += "é"; s += ""; } [s, keep, s.len()]', ["aééé", "a", 4]),
    ('let s = ""; let a = [s]; for i in 0..3 { s += "q"; a[0] += s; } [s, a]', ["qqq", ["qqqqqq"]]),
    ('let s = ""; let i = 0; while i < 30 { s += "w"; i += 1; } s.len()', 30),
    # An index a closure captured: the element reached through it.
    ('let a = ["", ""]; let k = 1; let f = || k; for i in 0..3 { a[k] += "z"; a[f.call() - 1] = a[k]; } a',
     ["zzz", "zzz"]),
]


@pytest.mark.parametrize("script,expected", STRINGS)
def test_strings_grown_in_a_loop_give_their_values_every_way(script, expected):
    for g in _graphs():
        for run in runs(g):
            assert run(script) == expected, script


# Strings grown by numbers: each way of joining (the op-assignment on a
# local, the operator into a local and into a value, an element's
# op-assignment) crossed with integers of every sign and size; the text of
# an integer is Python's, and a float's is the one to_string gives it.
JOINS = [
    ('let s = ""; for i in 0..30 { s += X; } s', lambda xs: "".join(xs)),
    ('let s = "p"; for i in 0..30 { s = s + X; } s', lambda xs: "p" + "".join(xs)),
    ('let r = []; for i in 0..30 { r.push("k" + X); } r', lambda xs: ["k" + x for x in xs]),
    ('let c = #{t: ""}; for i in 0..30 { c.t += X; } c.t', lambda xs: "".join(xs)),
]
INTEGERS = [("i", lambda i: i), ("i % 4 - 2", lambda i: i % 4 - 2),
            ("i * 307445734561825860", lambda i: i * 307445734561825860),
            ("-9223372036854775807 - (i % 2)", lambda i: -9223372036854775807 - (i % 2))]


@pytest.mark.parametrize("join", range(len(JOINS)))
@pytest.mark.parametrize("number", range(len(INTEGERS)))
def test_strings_grown_by_integers_give_their_digits_every_way(join, number):
    script, model = JOINS[join]
    expr, value = INTEGERS[number]
    script = script.replace("X", f"({expr})")
    expected = model([str(value(i)) for i in range(30)])
    for g in _graphs():
        for run in runs(g):
            assert run(script) == expected, script


@pytest.mark.parametrize("join", range(len(JOINS)))
@pytest.mark.parametrize("expr", ["i / 4.0", "-0.5 * i", "1e300 * i * i", "i * 0.1"])
def test_strings_grown_by_floats_give_to_strings_text_every_way(join, expr):
    script, _ = JOINS[join]
    grown = script.replace("X", f"({expr})")
    told = script.replace("X", f"to_string({expr})")
    for g in _graphs():
        for run in runs(g):
            assert run(grown) == run(told), grown


@pytest.mark.parametrize("script", ['let s = ""; for i in 0..100 { s += "ab"; } s',
                                    'let s = ""; for i in 0..100 { s += i; } s',
                                    'let s = ""; for i in 0..100 { s = s + i * 0.5; } s',
                                    'let c = [""]; for i in 0..100 { c[0] += "ab"; } c',
                                    'let c = #{t: ""}; for i in 0..100 { c.t += "ab"; } c'])
def test_a_string_grown_past_its_limit_fails_every_way(script):
    g = kw.Graph()
    g.set_limits(max_string_size=64)
    for message in failure_messages(g, script):
        assert message == "Error: Resource limit 'script.max_string_size' exceeded (limit 64)"


# Comparisons of integers kept as values (a bool in a local, negated, in
# an array), beside ones of a float and an integer, which keep the
# operator's road.
def _comparison_case(n):
    r = []
    for i in range(n):
        r += [i % 3 == 0, not (i < 2), i % 4 != 1, i * 1.0 <= 2]
    return (f"let r = []; for i in 0..{n} {{ let b = i % 3 == 0; r.push(b); r.push(!(i < 2)); "
            f"let c = i % 4 != 1; r.push(c); r.push(i * 1.0 <= 2); }} r", r)


@pytest.mark.parametrize("n", [3, 40])
def test_comparisons_kept_as_values_give_their_bools_every_way(n):
    script, expected = _comparison_case(n)
    for g in _graphs():
        for run in runs(g):
            assert run(script) == expected, script
