"""The operation limit ends a script the same way whichever way it runs:
generated programs (loops of every form, calls by name, closures through
`.call` and `call(f, ...)`, `Fn("name").call`, captures, `switch`, `try`
with a throw, element updates, string building, conditions) count the same
operations through `execute`, a unit (`atomic=True`), `query` and
`dry_run`; every budget below a program's count ends it with the limit's
error and none at or above it does, where it then gives the value computed
here. A plain run keeps what it wrote before the limit, a unit takes it
back and a dry run writes nothing."""

import random

import pytest

import knotwarden as kw
from every_way import runs

HEAD = ('fn f(a, b) { (a * 3 + b) % 97 } let k = 5; let q = |v| (v + k) % 89; '
        'let arr = [0, 0, 0]; let m = #{a: 0}; let t = ""; let c = 0; ')
K = 5


def _statement(rng):
    """A statement of a pass over `i` and how it changes the state."""
    a, b = rng.randrange(1, 9), rng.randrange(1, 9)
    kind = rng.choice(["arith", "named", "closure", "keyword", "fnptr", "capture", "switch", "try", "array",
                       "map", "string", "cond"])
    if kind == "arith":
        return f"c += (i * {a} + {b}) % 13;", lambda s, i: s.update(c=s["c"] + (i * a + b) % 13)
    if kind == "named":
        return f"c += f(i, {a});", lambda s, i: s.update(c=s["c"] + (i * 3 + a) % 97)
    if kind == "closure":
        return "c += q.call(i);", lambda s, i: s.update(c=s["c"] + (i + K) % 89)
    if kind == "keyword":
        return f"c += call(q, i + {a});", lambda s, i: s.update(c=s["c"] + (i + a + K) % 89)
    if kind == "fnptr":
        return f'c += Fn("f").call(i, {a});', lambda s, i: s.update(c=s["c"] + (i * 3 + a) % 97)
    if kind == "capture":
        return (f"let w = i + {a}; let h = |v| v * w; c += h.call({b});",
                lambda s, i: s.update(c=s["c"] + (i + a) * b))
    if kind == "switch":
        return (f"c += switch i % 3 {{ 0 => {a}, 1 => {b}, _ => 1 }};",
                lambda s, i: s.update(c=s["c"] + [a, b, 1][i % 3]))
    if kind == "try":
        return (f"try {{ if i % 2 == 0 {{ throw i; }} c += 1; }} catch (e) {{ c += e * {a}; }}",
                lambda s, i: s.update(c=s["c"] + (i * a if i % 2 == 0 else 1)))
    if kind == "array":
        def array(s, i):
            s["arr"][i % 3] += a
        return f"arr[i % 3] += {a};", array
    if kind == "map":
        return f"m.a += i + {a};", lambda s, i: s.update(ma=s["ma"] + i + a)
    if kind == "string":
        return "t += i;", lambda s, i: s.update(t=s["t"] + str(i))
    return (f"if i > {a} && i % 2 == 1 || i == 0 {{ c += {b}; }}",
            lambda s, i: s.update(c=s["c"] + (b if (i > a and i % 2 == 1) or i == 0 else 0)))


def _loop(rng, passes, body):
    """The pass body over `i` in one of the loop forms, and the values of i."""
    form = rng.choice(["range", "while", "loop", "array"])
    if form == "range":
        return f"for i in 0..{passes} {{ {body} }}", range(passes)
    if form == "while":
        return f"let i = 0; while i < {passes} {{ {body} i += 1; }}", range(passes)
    if form == "loop":
        return f"let i = 0; loop {{ if i >= {passes} {{ break; }} {body} i += 1; }}", range(passes)
    values = [rng.randrange(0, 20) for _ in range(passes)]
    return f"for i in {values} {{ {body} }}", values


def _program(seed):
    rng = random.Random(seed)
    statements = [_statement(rng) for _ in range(rng.randrange(1, 6))]
    loop, values = _loop(rng, rng.randrange(1, 7), " ".join(text for text, _ in statements))
    state = {"c": 0, "arr": [0, 0, 0], "ma": 0, "t": ""}
    for i in values:
        for _, step in statements:
            step(state, i)
    script = HEAD + loop + " [c, arr, m.a, t]"
    return script, [state["c"], state["arr"], state["ma"], state["t"]]


def _limited(g, limit, run, script):
    """The script's value under `limit`, or None where the operation limit
    ended it (any other failure is the test's)."""
    g.set_limits(max_operations=limit)
    try:
        return ("value", run(script))
    except kw.KnotwardenError as e:
        assert f"Resource limit 'script.max_operations' exceeded (limit {limit})" in str(e)
        return None


def _count(g, script, reset=lambda: None):
    """The least operation limit under which `script` runs through execute,
    `reset` called before each try."""
    run = runs(g)[0]

    def passes(limit):
        reset()
        return _limited(g, limit, run, script) is not None

    hi = 1
    while not passes(hi):
        hi *= 2
    lo = hi // 2 + 1 if hi > 1 else 1
    while lo < hi:
        mid = (lo + hi) // 2
        if not passes(mid):
            lo = mid + 1
        else:
            hi = mid
    return lo


def test_a_constant_counts_one_operation_beside_its_statement():
    g = kw.Graph()
    assert _count(g, "1") == 2
    for run in runs(g):
        assert _limited(g, 1, run, "1") is None
        assert _limited(g, 2, run, "1") == ("value", 1)


@pytest.mark.parametrize("seed", range(40))
def test_a_program_meets_the_limit_at_its_count_in_every_way(seed):
    script, expected = _program(seed)
    g = kw.Graph()
    count = _count(g, script)
    for run in runs(g):
        assert _limited(g, count, run, script) == ("value", expected)
        assert _limited(g, count + 1, run, script) == ("value", expected)
        for limit in range(1, count):
            assert _limited(g, limit, run, script) is None, (limit, count)


@pytest.mark.parametrize("seed", range(6))
def test_what_a_run_wrote_before_the_limit_stays_only_in_a_plain_run(seed):
    rng = random.Random(1000 + seed)
    passes = rng.randrange(2, 5)
    before = " ".join(_statement(rng)[0] for _ in range(rng.randrange(0, 3)))
    after = " ".join(_statement(rng)[0] for _ in range(rng.randrange(0, 3)))
    loop, _ = _loop(rng, passes, f'{before} g.add_v("x").iterate(); {after}')
    script = HEAD + loop + " c"
    g = kw.Graph()
    made = "g.V().count().next()"

    def afresh():
        # (Each try from an empty graph, as the sweep's runs are.)
        g.set_limits()
        g.execute("g.V().drop().iterate()")

    count = _count(g, script, afresh)
    afresh()
    written = []
    for limit in range(1, count):
        for mode in ("atomic", "dry_run", "plain"):
            g.set_limits(max_operations=limit)
            with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
                if mode == "atomic":
                    g.execute(script, atomic=True)
                elif mode == "dry_run":
                    g.dry_run(script)
                else:
                    g.execute(script)
            g.set_limits()
            if mode != "plain":
                assert g.execute(made) == 0, (mode, limit)
        written.append(g.execute(made))
        g.execute("g.V().drop().iterate()")
    # One more operation of room writes at most one vertex more, from none
    # at the least room; the whole count writes every pass.
    assert written[0] == 0
    assert all(later - earlier in (0, 1) for earlier, later in zip(written, written[1:]))
    g.set_limits(max_operations=count)
    g.execute(script)
    g.set_limits()
    assert g.execute(made) == passes
