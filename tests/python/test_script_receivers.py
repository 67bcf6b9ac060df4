"""Methods, pointer calls and element changes of locals, near and more than
255 declarations back, shadowed in a block between, and behind a name
`eval` declares, through every way a script runs (execute, atomic=True,
dry_run): each finds its own local, never a neighbour of its kind."""

import pytest

import knotwarden as kw

FAR = " ".join(f"let v{k} = {k};" for k in range(300))

USES = [
    # A native method, a map's script method, pointer calls, element changes.
    ("let p = [7]; let o = [1, 2];", "s += o.len() + o.index_of(i + 1);", "[s, o, p]"),
    ("let p = #{v: 100}; let o = #{v: 1};", "s += o.f(i + 1);", "[s, o, p]"),
    ("let p = |x| x * 100; let o = |x| x + 1;", "s += o.call(i);", "[s, o.call(1), p.call(1)]"),
    ("let p = Fn(\"g\").curry(50); let o = Fn(\"g\").curry(3);", "s += o.call(i);", "[s, o.call(1), p.call(1)]"),
    ("let p = [5, 5]; let o = [0, 0];", "o[1] = i; o[0] += i; s += o[0];", "[s, o, p]"),
    ("let p = #{x: 9, y: [9, 9]}; let o = #{x: 0, y: [0, 1]};", "o.x += i; o.y[1] = o.x; o[\"x\"] *= 2; s += o.x;",
     "[s, o, p]"),
]
BETWEEN = ["", FAR, "{ let o = 40; s += o; }", "eval(\"let zz = 1;\");"]
FNS = "fn f(x) { this.v += x; this.v } fn g(a, b) { a + b } "


def _scripts():
    for decl, use, result in USES:
        for between in BETWEEN:
            body = f"{decl} {between} "
            yield FNS + f"let s = 0; {body}for i in 0..3 {{ {use} }} {result}"
            yield FNS + f"fn run(i) {{ let s = 0; {body}{use} {result} }} [run(1), run(2)]"


def _reference(script):
    # The same script with the receivers' declarations right before their
    # use: no distance for any slot to cross.
    return kw.Graph().execute(script.replace(FAR, "").replace("eval(\"let zz = 1;\");", ""))


@pytest.mark.parametrize("script", list(_scripts()))
def test_receivers_find_their_own_local_in_every_way(script):
    g = kw.Graph()
    expected = _reference(script)
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected
