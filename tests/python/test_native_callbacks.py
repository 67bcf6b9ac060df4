"""Closures and functions that native functions call back (a sort's
comparer, map, filter, reduce, for_each), as users write them, through
every way a script runs (execute, atomic=True, query, dry_run): the value,
a failure inside the callback with the same message on every way, and a
write before the failure kept only where the run is not atomic."""

import pytest

import knotwarden as kw

from every_way import assert_unit_takes_back_the_failure, failure_messages, runs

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
    # A native call lends the closure's captured variables to each call
    # from the pointer it holds: a capture changed at every call, the
    # variable that held the closure emptied by it, the closure's maker
    # gone, three captures, and a map's callback.
    (f"let c = 1; let f = (); f = |x| {{ f = (); c += 1; x + c }}; [{DATA_TEXT}.map(f), c]",
     [[x + 2 + i for i, x in enumerate(DATA)], 1 + len(DATA)]),
    (f"fn mk() {{ let n = 0; |x, y| {{ n += 1; x - y }} }} let a = {DATA_TEXT}; a.sort(mk()); [a, a.order(mk())]",
     [sorted(DATA), sorted(DATA)]),
    (f"let p = 1; let q = 2; let r = 3; let s = {DATA_TEXT}.reduce(|t, x| {{ p += 1; t + x * q - r }}, 0); [s, p]",
     [sum(x * 2 - 3 for x in DATA), 1 + len(DATA)]),
    (f"let k = 10; let a = {DATA_TEXT}; a.for_each(|i| {{ k += 1; this = this + k; }}); "
     f"[a, a.zip({DATA_TEXT}, |x, y| x - y - k)]",
     [[x + 11 + i for i, x in enumerate(DATA)], [11 + i - (10 + len(DATA)) for i in range(len(DATA))]]),
    ("let k = 10; let m = #{a: 1, b: 2}; [m.map(|name, v| v * k), m.filter(|name, v| { k += 1; v > 1 }), k]",
     [{"a": 10, "b": 20}, {"b": 2}, 12]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_callbacks_agree_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    for run in runs(g):
        assert run(script) == expected


@pytest.mark.parametrize("failing", [
    f"let a = {DATA_TEXT}; a.sort(|x, y| if x == 9 {{ throw \"no nines\" }} else {{ x - y }}); a",
    f"fn f(x) {{ let q = [x]; q[x] }} {DATA_TEXT}.map(Fn(\"f\"))",
    f"{DATA_TEXT}.filter(|x| x.len() > 0)",
    f"fn up(x, y) {{ if x == 9 {{ throw \"no nines\" }} x - y }} let a = {DATA_TEXT}; a.sort(\"up\"); a",
])
def test_a_failing_callback_fails_alike_and_rolls_back(failing):
    g = kw.Graph()
    messages = failure_messages(g, failing, query=True)
    assert len(set(messages)) == 1, messages
    assert_unit_takes_back_the_failure(g, failing)


@pytest.mark.parametrize("call", [
    "a.sort(|x, y| { WRITE; if x == 5 { throw \"no\" } x - y })",
    "a.order_by(|x, y| { WRITE; if x == 5 { throw \"no\" } x - y })",
    "a.map(|x| { WRITE; if x == 5 { throw \"no\" } x })",
])
def test_writes_a_callback_made_before_it_failed_go_with_an_atomic_run(call):
    # The callback writes at every call until the one that throws.
    g = kw.Graph()
    script = "let a = [3, 1, 2, 5, 4]; " + call.replace("WRITE", 'g.add_v("c").iterate()')
    for run in (lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result):
        with pytest.raises(kw.KnotwardenError, match="no"):
            run(script)
    assert g.execute("g.V().count().next()") == 0
    with pytest.raises(kw.KnotwardenError, match="no"):
        g.execute(script)
    assert g.execute("g.V().count().next()") > 0


ENDLESS = "let s = 0; loop { s += 1; }"


@pytest.mark.parametrize("head,call,limit", [
    ("", f"{DATA_TEXT}.map(|x| {{ {ENDLESS} s }})", "max_operations"),
    # A comparer by name, by a pointer kept in a variable, a closure of a
    # copying sort, a dedup's comparer by name: the limit ends the native
    # function, not one comparison of it.
    (f"fn up(x, y) {{ {ENDLESS} x - y }}", f"let a = {DATA_TEXT}; a.sort(\"up\"); a", "max_operations"),
    (f"fn up(x, y) {{ {ENDLESS} x - y }}", f"let f = Fn(\"up\"); let a = {DATA_TEXT}; a.sort(f); a",
     "max_operations"),
    ("", f"{DATA_TEXT}.order_by(|x, y| {{ {ENDLESS} x - y }})", "max_operations"),
    (f"fn same(x, y) {{ {ENDLESS} x == y }}", f"let a = {DATA_TEXT}; a.dedup(\"same\"); a", "max_operations"),
    # A comparer that sorts with itself reaches the call-level limit.
    ("fn up(x, y) { let b = [2, 1]; b.sort(\"up\"); x - y }", f"let a = {DATA_TEXT}; a.sort(\"up\"); a",
     "max_call_levels"),
])
def test_a_callback_meets_a_limit_the_way_a_loop_does(head, call, limit):
    # The writes before it go where the run is atomic or a dry run; a
    # `catch` around the call runs nothing past the limit.
    g = kw.Graph()
    g.set_limits(max_operations=100_000)
    write = 'g.add_v("x").iterate(); '
    after = f'{head} try {{ {call}; }} catch (e) {{ }} g.add_v("after").iterate(); 1'
    ways = (lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result, lambda s: g.execute(s))
    for run in ways:
        for text in (f"{head} {write}{call}", write + after):
            with pytest.raises(kw.KnotwardenError) as e:
                run(text)
            assert limit in str(e.value), str(e.value)
    with pytest.raises(kw.KnotwardenError) as e:
        g.query(f"{head} {call}")
    assert limit in str(e.value), str(e.value)
    assert g.execute('[g.V().has_label("x").count().next(), g.V().has_label("after").count().next()]') == [2, 0]
