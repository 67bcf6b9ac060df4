"""Values turned into text as scripts append them, and closures and `Fn`
pointers called through `.call`, under the data limits every graph sets by
default and under small ones set by the host: the same values, and the
same limit errors at the same place, in every way a script runs (execute,
atomic=True, dry_run)."""

import pytest

import knotwarden as kw
from every_way import ROADS

# (script, expected value): every kind of value appended to a string, and
# pointer calls whose bodies build strings, arrays and maps.
CASES = [
    ('let t = ""; for i in 0..5 { t += i; t += "-"; } t', "0-1-2-3-4-"),
    ('let t = ""; for i in 0..3 { t += i * 1.5; t.append(i % 2 == 0); t += \'c\'; } t',
     "0.0truec1.5falsec3.0truec"),
    ('let t = ""; for i in 0..2 { t += [i, "a"]; t += #{k: i}; t += (); } t',
     '[0, "a"]#{"k": 0}[1, "a"]#{"k": 1}'),
    ('let t = "x"; for i in 0..3 { t = i + t + -i; } t', "210x0-1-2"),
    ("let f = |x| x * 2; let s = 0; for i in 0..100 { s += f.call(i); } s", 9900),
    ('fn g(a, b) { a + b } let f = Fn("g"); let s = 0; for i in 0..50 { s += f.call(i, 1); } s', 1275),
    ('let c = ""; let f = |x| { c += x; c.len() }; let s = 0; for i in 0..10 { s += f.call(i); } s', 55),
    ("let f = |n| [n, n]; let a = []; for i in 0..5 { a += f.call(i); } a.len()", 10),
    ('let f = |k| #{k: k, v: [k]}; let m = #{}; for i in 0..4 { m["x" + i] = f.call(i); } m.len()', 4),
    # A captured variable passed first keeps the value it had when read,
    # whatever a later argument assigns to it.
    ("let v = 5; let keep = || v; let f = |a, b| a; let s = []; for i in 0..3 { s.push(f.call(v, { v = 7; 1 })); } s",
     [5, 7, 7]),
    ("let v = 5; let keep = || v; let f = |a, b| a * 10 + b; f.call(v, { v = 7; 1 }) + v", 58),
    # The same in every call form: an argument is the value read where it
    # stands, left to right.
    ("let v = 5; let keep = || v; fn f(a, b) { a } f(v, { v = 7; 1 })", 5),
    ("let v = 5; let keep = || v; let m = #{ f: |a, b| a }; m.f(v, { v = 7; 1 })", 5),
    ("fn f(a, b, c) { [a, b, c] } fn h() { let v = [5]; let keep = || v; f(0, v, { v.push(7); 1 }) } h()",
     [0, [5], 1]),
    ("let v = 5; let keep = || v; max(v, { v = 7; 1 })", 5),
    ("let v = 3; let keep = || v; let r = [1]; r.pad(v, { v = 5; 0 }); r", [1, 0, 0]),
    ('let v = 4; let keep = || v; let t = "ab"; t.pad(v, { v = 9; "-" }); t', "ab--"),
    # A method's receiver goes by reference, captured or not: the push
    # lands in what the variable holds once the arguments are made.
    ("let v = [5]; let keep = || v; v.push({ v = [7]; 1 }); [v, keep.call()]", [[7, 1], [7, 1]]),
    ("let v = [5]; v.push({ v = [7]; 1 }); v", [7, 1]),
    ("let v = 5; let keep = || v; let s = []; for i in 0..3 { s.push(v * { v += 1; 10 }); } s", [50, 60, 70]),
    ('let v = 5; let keep = || v; switch v + { v = 7; 1 } { 6 => "six", _ => "other" }', "six"),
    ("let v = 5; let keep = || v; let c = || `${v}:${ { v = 7; 1 } }:${v}`; c.call()", "5:1:7"),
    # A first local the call reads itself, of each kind, with literals and
    # locals after it.
    ('let f = |a, b, c| [a, b, c]; let j = 9; let t = "x"; let s = []; for i in 0..2 { s.push(f.call(t, j, 2)); } s',
     ["x", 9, 2, "x", 9, 2]),
    ("let f = |a| { a.push(1); a }; let v = [0]; let s = []; for i in 0..2 { s.push(f.call(v)); } [s, v]",
     [[0, 1, 0, 1], [0]]),
    ("const k = 4; let f = |a| { a += 1; a }; let s = 0; for i in 0..3 { s += f.call(k); } s + k", 19),
]


def _runs(g, script):
    return ((way, lambda run=run: run(g, script)) for way, run in ROADS.items())


@pytest.mark.parametrize("script,expected", CASES)
def test_values_alike_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for way, run in _runs(g, script):
        assert run() == expected, way


# (limit, script): each stopped part-way by one data limit, inside a
# closure's body, in a pointer's result or in the string a loop appends to.
STOPPED = [
    ("max_string_size", 20, 'let t = ""; for i in 0..100 { t += i; } t'),
    ("max_string_size", 20, 'let f = |x| "ab" + x; let t = ""; for i in 0..100 { t = f.call(t); } t'),
    ("max_string_size", 20, 'let c = ""; let f = |x| { c += x; c.len() }; for i in 0..100 { f.call(i); } c'),
    ("max_array_size", 5, "let f = |n| { let r = []; for k in 0..n { r.push(k); } r }; "
                          "let s = 0; for i in 0..10 { s += f.call(i).len(); } s"),
    ("max_array_size", 5, 'fn g(a, x) { a + [x] } let f = Fn("g"); let a = []; for i in 0..10 { a = f.call(a, i); } a'),
    ("max_map_size", 3, 'let f = |m, i| { m["k" + i] = i; m }; let m = #{}; for i in 0..10 { m = f.call(m, i); } m'),
]


@pytest.mark.parametrize("limit,value,script", STOPPED)
def test_limit_errors_alike_in_every_way_a_script_runs(limit, value, script):
    g = kw.Graph()
    g.set_limits(**{limit: value})
    texts = []
    for way, run in _runs(g, script):
        with pytest.raises(kw.KnotwardenError) as e:
            run()
        assert "script." + limit in str(e.value), way
        texts.append(str(e.value))
    assert texts[0] == texts[1] == texts[2]
    # Above the limit the same scripts run to their end.
    g.set_limits(**{limit: 0})
    results = [run() for _, run in _runs(g, script)]
    assert results[0] == results[1] == results[2]
