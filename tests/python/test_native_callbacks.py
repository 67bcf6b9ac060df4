"""Closures and functions that native functions call back (a sort's
comparer, map, filter, reduce, for_each), as users write them, through
every way a script runs (execute, atomic=True, query, dry_run): the value,
a failure inside the callback with the same message on every way, and a
write before the failure kept only where the run is not atomic."""

import pytest

import knotwarden as kw

DATA = [7, 2, 9, 4, 1, 8]
DATA_TEXT = "[" + ", ".join(str(x) for x in DATA) + "]"

CASES = [
    # A comparer as a closure, a capturing closure and a named function.
    (f"let a = {DATA_TEXT}; a.sort(|x, y| y - x); a", sorted(DATA, reverse=True)),
    (f"let d = -1; let a = {DATA_TEXT}; a.sort(|x, y| if x == y {{ 0 }} else {{ (x - y) * d }}); a",
     sorted(DATA, reverse=True)),
    (f"fn by_last_digit(x, y) {{ let p = x % 3; let q = y % 3; if p == q {{ x - y }} else {{ p - q }} }} "
     f"let a = {DATA_TEXT}; a.sort(Fn(\"by_last_digit\")); a",
     sorted(DATA, key=lambda x: (x % 3, x))),
    # A comparer that changes what it captures, and one by name in each
    # of the ways a name reaches it: as a string, by a pointer kept in a
    # variable, by a pointer with a value curried into it.
    (f"let n = 0; let a = {DATA_TEXT}; a.sort(|x, y| {{ n += 1; x - y }}); [a, n >= {len(DATA) - 1}]",
     [sorted(DATA), True]),
    (f"fn up(x, y) {{ x - y }} let a = {DATA_TEXT}; a.sort(\"up\"); a", sorted(DATA)),
    (f"fn up(x, y) {{ x - y }} let f = Fn(\"up\"); let a = {DATA_TEXT}; a.sort(f); [a, a.order_by(f)]",
     [sorted(DATA), sorted(DATA)]),
    (f"fn by(c, x, y) {{ (x - y) * c }} let a = {DATA_TEXT}; a.sort(Fn(\"by\").curry(-1)); a",
     sorted(DATA, reverse=True)),
    (f"{DATA_TEXT}.map(|x| {{ let t = x * x; t - 1 }})", [x * x - 1 for x in DATA]),
    (f"let k = 3; {DATA_TEXT}.filter(|x| x % k != 0)", [x for x in DATA if x % 3 != 0]),
    (f"{DATA_TEXT}.reduce(|acc, x| {{ if x > 5 {{ return acc + 100; }} acc + x }}, 0)",
     sum(100 if x > 5 else x for x in DATA)),
    # The element as `this`, with its index.
    (f"let a = {DATA_TEXT}; a.for_each(|i| {{ this = this * 10 + i; }}); a",
     [x * 10 + i for i, x in enumerate(DATA)]),
    # Callbacks inside callbacks, and a loop in the callback.
    (f"{DATA_TEXT}.map(|x| [1, 2, 3].reduce(|s, y| s + x * y, 0))", [6 * x for x in DATA]),
    (f"{DATA_TEXT}.map(|x| {{ let s = 0; for j in 0..x {{ if j == 5 {{ break; }} s += j; }} s }})",
     [sum(range(min(x, 5))) for x in DATA]),
]


def _ways(g):
    return (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.query(s),
            lambda s: g.dry_run(s).result)


@pytest.mark.parametrize("script,expected", CASES)
def test_callbacks_agree_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in _ways(g):
        assert run(script) == expected


@pytest.mark.parametrize("failing", [
    f"let a = {DATA_TEXT}; a.sort(|x, y| if x == 9 {{ throw \"no nines\" }} else {{ x - y }}); a",
    f"fn f(x) {{ let q = [x]; q[x] }} {DATA_TEXT}.map(Fn(\"f\"))",
    f"{DATA_TEXT}.filter(|x| x.len() > 0)",
    f"fn up(x, y) {{ if x == 9 {{ throw \"no nines\" }} x - y }} let a = {DATA_TEXT}; a.sort(\"up\"); a",
])
def test_a_failing_callback_fails_alike_and_rolls_back(failing):
    g = kw.Graph()
    messages = []
    for run in _ways(g):
        with pytest.raises(kw.KnotwardenError) as e:
            run(failing)
        messages.append(str(e.value))
    assert len(set(messages)) == 1, messages
    write = 'g.add_v("x").iterate(); '
    with pytest.raises(kw.KnotwardenError):
        g.execute(write + failing, atomic=True)
    assert g.execute("g.V().count().next()") == 0
    with pytest.raises(kw.KnotwardenError):
        g.execute(write + failing)
    assert g.execute("g.V().count().next()") == 1


def test_a_callback_meets_the_operation_limit_the_way_a_loop_does():
    g = kw.Graph()
    script = f"{DATA_TEXT}.map(|x| {{ let s = 0; loop {{ s += x; }} s }})"
    for run in (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True)):
        with pytest.raises(kw.KnotwardenError) as e:
            run(script)
        assert "operations" in str(e.value).lower() or "limit" in str(e.value).lower(), str(e.value)
