"""Names in scripts as users write them, through every way a script runs
(execute, atomic=True, query, dry_run): parameters read and changed in
loops, locals shadowed in blocks, closures over loop variables and over
locals they change, names `eval` adds, texts evaluated again and again,
and locals declared far before they are read."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way


def _far_locals():
    lines = ["let a = 1;"] + [f"let v{k} = {k};" for k in range(300)]
    return " ".join(lines) + " for i in 0..10 { a += i * v7; a = a - v299; } a"


CASES = [
    # A parameter is the host's variable: read and changed by name.
    ("let s = 0; for i in 0..5 { h += i; s += h; } s + h", {"h": 10}, 90),
    ("let s = 0; for i in 0..4 { if h > 12 { h = h - i; } else { h *= 2; } s += h; } s", {"h": 10}, 70),
    # Shadowing in nested blocks, each read the newest entry.
    ("let x = 2; let s = 0; for i in 0..3 { let x = x + i; { let x = x * 10; s += x; } s += x; } s + x", {}, 101),
    # Closures capturing the loop variable, and one changing a captured local.
    ("let fs = []; for i in 0..4 { let k = i * 10; fs.push(|j| i + k + j); } "
     "let s = 0; for f in fs { s += f.call(1); } s", {}, 70),
    ("let c = 0; let inc = |d| { c += d; c }; let s = 0; for i in 1..=4 { s += inc.call(i); } s * 100 + c", {}, 2010),
    # A name `eval` declares, read by name after it; the same text again
    # and again; texts alike but for a literal, each running its own loop.
    ("let s = 0; eval(\"let e = 5;\"); for i in 0..3 { s += e + i; } s", {}, 18),
    ("let s = 0; for i in 0..50 { s += eval(\"let t = 0; while t < 3 { t += 1; } t\"); } s", {}, 150),
    ("let s = 0; for k in 1..=100 { s += eval(\"let t = 0; while t < \" + k + \" { t += 1; } t\"); } s", {}, 5050),
    # A recursive function whose blocks shadow its parameters.
    ("fn depth(n, k) { if n <= 0 { k } else { let n = n - 1; { let k = k + 1; depth(n, k) } } } depth(30, 0)", {}, 30),
    # Locals more than 255 entries older than the read.
    (_far_locals(), {}, 1 + sum(i * 7 for i in range(10)) - 10 * 299),
    # A call's first variable, a closure's cell, goes by the value it held
    # where it stood, unit too; one that is no cell is read at the call.
    ("fn first(a, b) { a } let v = (); let c = || v; [first(v, { v = 5; 1 }), v]", {}, [None, 5]),
    ("fn first(a, b) { a } let v = 0; let r = []; for i in 0..3 { r.push(first(v, { v += 1; 1 })); "
     "let c = || v; } r", {}, [1, 1, 2]),
    ("fn first(a, b) { a } let v = (); [first(v, { v = 5; 1 }), v]", {}, [5, 5]),
]


@pytest.mark.parametrize("script,params,expected", CASES)
def test_names_resolve_alike_in_every_way_a_script_runs(script, params, expected):
    assert_value_every_way(script, params, expected)


def _many_functions(n):
    # Two arities of each name, then a closure a line calling both, reading
    # a local of its own and naming its function bare (a pointer to it, no
    # variable to capture), among locals named like no function.
    fns = [f"fn f{k}(x) {{ x + {k} }} fn f{k}(x, y) {{ x * y + {k} }}" for k in range(n)]
    lines = [f"let v{k} = {k}; let c{k} = |x| f{k}(x) + f{k}(x, 2) + v{k} + (|| f{k}).call().call(x);"
             for k in range(n)]
    calls = " + ".join(f"c{k}.call(1)" for k in range(0, n, max(1, n // 50)))
    return "\n".join(fns + lines) + f"\n{calls}"


@pytest.mark.parametrize("n", [1, 7, 8, 9, 65, 600])
def test_many_functions_and_closures_each_find_their_own(n):
    # Sizes either side of the tables' growth steps: every function and
    # every closure, found by name or by its definition, is its own.
    script = _many_functions(n)
    expected = sum(4 + 4 * k for k in range(0, n, max(1, n // 50)))
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected


def _script_answering(k, long):
    # Longer than the texts a graph keeps compiled: each run compiles its
    # script, and the script is gone when the run ends.
    pad = ("// " + "x" * 76 + "\n") * 120 if long else ""
    return (pad + f"fn f(x) {{ x + {k} }} fn m() {{ this * {k} }} let c = |y| y - {k}; "
            f"let p = 2; f(1) + p.m() + c.call({k})")


@pytest.mark.parametrize("long", [False, True])
def test_scripts_run_one_after_another_each_find_their_own_functions(long):
    # What a run keeps for the next on its thread (the answers of its
    # searches) is never another script's: each script's functions answer
    # its own calls, whether the scripts before it are kept or gone.
    g = kw.Graph()
    runs = [
        lambda s: g.execute(s),
        lambda s: g.execute(s, atomic=True),
        lambda s: g.dry_run(s).result,
        lambda s: g.query(s),
    ]
    for k in range(1, 25):
        for run in runs:
            assert run(_script_answering(k, long)) == 1 + 3 * k, (k, long)
