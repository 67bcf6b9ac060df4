"""Native functions give their values, and their failures keep their
texts and positions, whichever road of the machine calls them: a method
of a local, of a computed value, a call by name, a value in a shared
cell, under data limits; through every way a script runs (every_way.py)."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages

# Receivers and what each native gives for them, computed here.
TEXTS = ["", "abc", "héllo wörld", "x" * 40]
MAPS = [("#{}", {}), ("#{a: 1}", {"a": 1}), ("#{a: 1, b: 2, c: 3}", {"a": 1, "b": 2, "c": 3})]


def _text_cases():
    for t in TEXTS:
        lit = '"' + t + '"'
        chars, empty, size = len(t), t == "", len(t.encode())
        yield f"let t = {lit}; let n = 0; for i in 0..3 {{ n += t.len(); }} n", 3 * chars
        yield f"let t = {lit}; let n = 0; for i in 0..3 {{ n += len(t) + t.bytes(); }} n", 3 * (chars + size)
        yield f"let t = {lit}; [t.is_empty(), is_empty(t), t.len, t.bytes]", [empty, empty, chars, size]
        # A computed receiver, and one in a shared cell (a closure captures it).
        yield (f"let t = {lit}; let n = 0; for i in 0..3 {{ n += (t + i).len(); }} n",
               sum(chars + len(str(i)) for i in range(3)))
        yield f"let t = {lit}; let g = || t.len() + len(t); t += \"z\"; g.call()", 2 * (chars + 1)


def _other_cases():
    for text, m in MAPS:
        yield f"let m = {text}; let n = 0; for i in 0..3 {{ n += m.len(); }} [n, m.is_empty()]", [3 * len(m), not m]
        yield f"let m = {text}; let g = || m.len(); m.zz = 1; g.call()", len(m) + 1
    yield "let c = 0.0; for i in 0..20 { c += (i % 10).to_float(); } c", float(2 * sum(range(10)))
    yield "let x = 7; let g = || x.to_float(); x = -3; g.call()", -3.0
    yield "let c = 0; for i in -3..3 { c += i.abs(); } c", sum(abs(i) for i in range(-3, 3))
    yield "fn f(t, i) { t.len() + i.to_float() } let c = 0.0; for i in 0..4 { c += f(\"ab\", i); } c", 8.0 + 6.0


@pytest.mark.parametrize("script,expected", list(_text_cases()) + list(_other_cases()))
def test_natives_give_their_values_in_every_way(script, expected):
    assert_value_every_way(script, {}, expected)


def test_natives_keep_their_values_under_data_limits():
    g = kw.Graph()
    g.set_limits(max_string_size=100, max_map_size=10)
    for script, expected in list(_text_cases()) + list(_other_cases()):
        assert g.execute(script) == expected
        assert g.dry_run(script).result == expected


MIN = "(-9223372036854775807 - 1)"
OVERFLOW = "Negation overflow: --9223372036854775808"
# A native failing on each road (a method of a local, of a computed value,
# a call by name, inside a function, after total natives in the same
# pass), and a data limit a native's result passes: the message with its
# position, as the general call gives them.
FAILURES = [
    (f"let x = {MIN};\nlet c = 0;\nfor i in 0..3 {{ c += i; }}\nx.abs()", f"{OVERFLOW} (line 4, position 3)"),
    ("let x = -9223372036854775807;\nlet s = 0;\nfor i in 0..4 { s += (x - i).abs(); }\ns",
     f"{OVERFLOW} (line 3, position 30)"),
    ("let s = 0;\nfor i in 0..4 {\n  s += parse_int(if i < 3 { `${i}` } else { \"q\" });\n}\ns",
     "Error parsing integer number 'q': invalid digit found in string (line 3, position 8)"),
    (f"fn f(x) {{ x.abs() }}\nlet s = 0;\nfor i in 0..3 {{ s += f(i - 1); }}\nf({MIN})",
     f"{OVERFLOW} (line 1, position 13)\nin call to function 'f' (line 4, position 1)"),
    (f"let m = #{{a: 1}};\nlet s = 0;\nfor i in 0..3 {{ s += m.len() + \"abc\".len(); }}\ns + {MIN}.abs()",
     f"{OVERFLOW} (line 4, position 32)"),
    ("let t = \"ab\";\nfor i in 0..3 {\n  t.pad(3 + i * 60, \"x\");\n}\nt.len()",
     "Error: Resource limit 'script.max_string_size' exceeded (limit 100)"),
]


@pytest.mark.parametrize("script,message", FAILURES)
def test_failing_natives_keep_their_texts_and_positions(script, message):
    g = kw.Graph()
    g.set_limits(max_string_size=100)
    assert failure_messages(g, script, query=True) == [message] * 4
