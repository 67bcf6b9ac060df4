"""Values scripts build as users write them (array, map and interpolated
literals, closures made in loops, constants), through every way a script
runs (execute, atomic=True, query, dry_run), and the data limits a literal
crosses part-way, which fail alike whichever way it runs."""

import pytest

import knotwarden as kw

from every_way import assert_unit_takes_back_the_failure

CASES = [
    # Literals built in a loop from the loop's variable, nested.
    # (A pushed array's items are pushed one by one.)
    ("let r = []; for i in 0..4 { r.push([i, i * 2, [i]]); } r",
     [x for i in range(4) for x in (i, i * 2, [i])]),
    ("let s = 0; for i in 0..5 { let m = #{a: i, b: [i, i + 1], c: #{d: i * 3}}; s += m.a + m.b[1] + m.c.d; } s",
     sum(i + i + 1 + i * 3 for i in range(5))),
    ("let r = []; for i in 0..3 { r.push(`${i}:${[i, i]}:${#{k: i}.k}:${if i > 1 { \"big\" } else { \"small\" }}`); } r",
     [f"{i}:[{i}, {i}]:{i}:{'big' if i > 1 else 'small'}" for i in range(3)]),
    # Closures made at each pass, capturing the pass's locals, called later.
    ("let fs = []; for i in 0..4 { let k = i * i; fs.push(|x| x + i + k); } let s = 0; for f in fs { s += f.call(10); } s",
     sum(10 + i + i * i for i in range(4))),
    ("fn make(n) { let c = [n, |x| x * n]; c } let s = 0; for i in 1..4 { let p = make(i); s += p[1].call(p[0]); } s",
     sum(i * i for i in range(1, 4))),
    # A block's value as an item, and whether an item is a shared cell.
    ("let c = 1; let h = || c; let r = []; for i in 0..2 { r.push([{ let t = i; t + c }, is_shared(c), is_shared(i)]); } r",
     [1, True, False, 2, True, False]),
    # Chains read from a local and from `this`, with indexes made in the loop.
    ("let m = #{x: [[1, 2], [3, 4]], y: #{z: 5}}; let s = 0; "
     "for i in 0..6 { s += m.x[i % 2][i % 2] + m.y.z + m[\"x\"].len(); } s",
     sum([1, 4][i % 2] + 5 + 2 for i in range(6))),
    ("fn total(k) { this.v[k] + this.w.len() } let o = #{v: [10, 20], w: \"abc\"}; let s = 0; "
     "for i in 0..4 { s += o.total(i % 2); } s", sum([10, 20][i % 2] + 3 for i in range(4))),
    # A script method of the push form (one argument, a local) on a map.
    ("fn add(x) { this.n += x; this.n } let o = #{n: 0}; let s = 0; for i in 0..5 { s += o.add(i); } [s, o.n]",
     [0 + 1 + 3 + 6 + 10, 10]),
    # A failing item inside `try`: the literal is not made, the loop goes on.
    ("let r = []; for i in 0..3 { try { r.push([i, 10 / (i - 1)]); } catch (e) { r.push(\"x\"); } } r",
     [0, -10, "x", 2, 10]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_literals_give_the_same_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.query(script) == expected
    assert g.dry_run(script).result == expected


LIMITED = [
    # (limit keyword, a script whose literal crosses a limit of 6 in a later
    # pass of its loop)
    ("max_array_size", "let r = 0; for i in 1..6 { let a = []; for k in 0..i { a.push(k); } r = [a, 1].len(); } r"),
    ("max_array_size", "let r = 0; for i in 2..6 { let a = []; for k in 0..i { a.push(k); } r = [a, a].len(); } r"),
    ("max_map_size", "let r = 0; for i in 0..5 { let m = #{}; for k in 0..i { m[`${k}`] = k; } "
                     "r = #{a: i, b: [i], c: m}.len(); } r"),
    ("max_string_size", "let r = \"\"; for i in 0..5 { r = `${r}${i}abc`; } r"),
]


@pytest.mark.parametrize("limit,script", LIMITED)
def test_a_literal_past_a_data_limit_fails_alike_and_rolls_back(limit, script):
    g = kw.Graph()
    g.set_limits(**{limit: 6})
    messages = []
    for run in (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s)):
        with pytest.raises(kw.KnotwardenError) as e:
            run(script)
        messages.append(str(e.value))
    assert len(set(messages)) == 1 and "script." + limit in messages[0], messages
    # A write before the literal's failure is kept only without atomic=True.
    assert_unit_takes_back_the_failure(g, script)
