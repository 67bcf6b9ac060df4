"""A script called again and again: from its second run on, a thread starts
a traversal from the plan it made for the same recording before. Answers,
errors and refusals must be those of a first run every time, and whatever a
run reads afresh (parameters, options, the schema, the caller's policy)
must never be served from an earlier run."""

import threading

import pytest

import knotwarden as kw
from every_way import ROADS as RUN_KINDS, smallest_passing

CALLS = 4

READS = [
    ('g.v("1").values("name").next()', "marko"),
    # One recording, two terminals: next() keeps a limit the list does not.
    ('g.v().values("name").next()', "marko"),
    ('g.v().values("name").to_list()', ["marko", "vadas", "lop", "josh", "ripple", "peter"]),
    ('g.v("1").out("knows").values("name").to_list()', ["josh", "vadas"]),
    ('g.v().values("age").limit(2).to_list()', [29, 27]),
    ('g.v().has_label("software").values("name").to_list()', ["lop", "ripple"]),
    ('[g.v("1").values("name").next(), g.v().values("name").to_list().len()]', ["marko", 6]),
]


def answers(run, script):
    return [run(script) for _ in range(CALLS)]


@pytest.mark.parametrize("script,expected", READS)
def test_reads_answer_alike_in_every_kind_of_run(script, expected):
    g = kw.Graph.tinkerpop_modern()
    assert answers(g.execute, script) == [expected] * CALLS
    assert answers(lambda s: g.execute(s, atomic=True), script) == [expected] * CALLS
    assert [r.result for r in answers(g.dry_run, script)] == [expected] * CALLS


def test_repeated_writes_each_write_once_and_a_dry_run_none():
    g = kw.Graph()
    script = 'g.add_v("x").property("n", 1).iterate()'
    for i in range(CALLS):
        g.execute(script)
        g.execute(script, atomic=True)
        assert g.dry_run(script).changes  # described, never kept
        assert g.execute('g.v().count().next()') == 2 * (i + 1)
    assert g.execute('g.v().values("n").dedup().to_list()') == [1]


def test_parameters_are_read_at_every_run():
    g = kw.Graph.tinkerpop_modern()
    ids = ["1", "2", "1", "4", "4", "1"]
    names = [g.execute('g.v(x).values("name").next()', {"x": x}) for x in ids]
    assert names == ["marko", "vadas", "marko", "josh", "josh", "marko"]
    # A number keeps its kind, a text stays a text: 1, 1.0, "1" and True are
    # four recordings.
    for x in [1, 1.0, "1", True, 1, 1.0]:
        got = [g.execute('g.inject(x).next()', {"x": x}) for _ in range(3)]
        assert got == [x] * 3 and all(type(v) is type(x) for v in got)


def test_a_failing_plan_fails_the_same_way_every_time():
    g = kw.Graph.tinkerpop_modern()
    script = 'g.v("1").select("nowhere").next()'
    texts = []
    for run in (g.execute, lambda s: g.execute(s, atomic=True), g.dry_run):
        for _ in range(3):
            with pytest.raises(kw.KnotwardenError) as caught:
                run(script)
            texts.append(str(caught.value))
    assert "never declared" in texts[0] and len(set(texts)) == 1


def test_options_are_read_at_every_run():
    g = kw.Graph.tinkerpop_modern()
    names = ["marko", "vadas", "lop", "josh", "ripple", "peter"]
    plain = 'g.v().values("name").to_list()'
    for script in [plain, 'g.with("optimizer.disabled", ["all"]).v().values("name").to_list()', plain]:
        assert answers(g.execute, script) == [names] * CALLS
    bad = 'g.with("optimizer.disabled", 5).v().values("name").to_list()'
    for _ in range(3):
        with pytest.raises(kw.KnotwardenError, match="optimizer.disabled"):
            g.execute(bad)
    assert g.execute(plain) == names


def test_a_schema_change_applies_to_the_next_run():
    g = kw.Graph()
    script = 'g.add_v("person").property("age", "old").iterate()'
    for _ in range(CALLS):
        g.execute(script)
    g.execute('g.v().drop().iterate()')
    g.set_schema({"vertices": {"person": {"schema": {
        "type": "object", "properties": {"age": {"type": "integer"}}}}}}, "closed")
    for run in (g.execute, lambda s: g.execute(s, atomic=True), g.dry_run):
        with pytest.raises(kw.KnotwardenError):
            run(script)
    assert g.execute('g.v().count().next()') == 0
    g.set_schema({})
    g.execute(script)
    assert g.execute('g.v().values("age").to_list()') == ["old"]


def test_the_policy_is_asked_at_every_run():
    g = kw.Graph.tinkerpop_modern()
    script = 'g.v("1").values("name").next()'
    assert answers(g.execute, script) == ["marko"] * CALLS
    for run in (lambda s: g.execute(s, policy=kw.AccessPolicy.deny_all()),
                lambda s: g.execute(s, atomic=True, policy=kw.AccessPolicy.deny_all()),
                lambda s: g.dry_run(s, policy=kw.AccessPolicy.deny_all())):
        with pytest.raises(kw.PermissionDeniedError, match=r"at #0: v\(\"1\"\)"):
            run(script)
    assert g.execute(script) == "marko"


def _passes_under(graph, limit, script):
    graph.set_limits(max_operations=limit)
    try:
        graph.execute(script)
        return True
    except kw.KnotwardenError as e:
        assert "script.max_operations" in str(e)
        return False


def test_an_operation_limit_ends_a_script_alike_on_every_call():
    # A traversal run is charged by what it allocates; a run from a kept
    # plan is charged as if it had made the plan.
    script = ('for i in 0..12 { g.v("1").values("name").next(); '
              'g.v().has_label("person").values("age").to_list(); }')

    def on_a_new_thread(limit):
        # A thread of its own has a worker of its own, which never ran the
        # script: the first call there takes every first road.
        out = []
        t = threading.Thread(target=lambda: out.append(
            _passes_under(kw.Graph.tinkerpop_modern(), limit, script)))
        t.start()
        t.join()
        return out[0]

    least = smallest_passing(on_a_new_thread, 1 << 20)
    g = kw.Graph.tinkerpop_modern()
    for _ in range(3):
        assert _passes_under(g, least, script)
        assert not _passes_under(g, least - 1, script)


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
def test_the_detached_sources_start_fresh_at_every_run(kind):
    g = kw.Graph.tinkerpop_modern()

    def run(script):
        if kind == "dry_run":
            return g.dry_run(script).result
        return g.execute(script, atomic=(kind == "atomic"))

    for _ in range(CALLS):
        # What a run does to `__` and `_g` (a tag, a write to `_g`'s own
        # graph, another value in their place) is gone at the next run.
        assert run('let t = __.tag + _g.tag; __.tag = 7; _g.tag = 9; t') == 0
        assert run('_g.add_v("x").iterate(); _g.v().count().next()') == 1
        assert run('__ = 5; _g = "no source"; [__, _g]') == [5, "no source"]
        assert run('[__.inject(1).to_list(), _g.v().count().next()]') == [[1], 0]
        assert run('let f = || __; f.call().inject(2).to_list()') == [2]
    assert g.execute('g.v().count().next()') == 6


# What a run may do to its `g`, each followed by the count `g` reads then.
G_USES = [
    'g.v().count().next()',
    'g.tag = 3; g.v().count().next()',
    'let h = g; g = 5; h.v().count().next()',
    'let f = || g; f.call().v().count().next()',
    'g.with("x.note", 1).v().count().next()',
    'g.v().out().iterate(); g.v().count().next()',
]


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
def test_g_reads_the_graph_of_its_own_call_whatever_the_last_run_left(kind):
    # The thread's kept scope makes each run's `g` in the place the last
    # run's held: calls alternating between graphs, each after a run that
    # changed, replaced, captured or failed with its `g`, read their own.
    small = kw.Graph.tinkerpop_modern()
    small.execute('g.v("1").drop().iterate()')
    graphs = [(kw.Graph.tinkerpop_modern(), 6), (small, 5)]

    def run(graph, script):
        if kind == "dry_run":
            return graph.dry_run(script).result
        return graph.execute(script, atomic=(kind == "atomic"))

    for i in range(2 * len(G_USES)):
        for j, (graph, count) in enumerate(graphs):
            use = G_USES[(i + j) % len(G_USES)]
            assert run(graph, use) == count, use
            with pytest.raises(kw.KnotwardenError):
                run(graph, 'g.tag = 1; g.v().no_such_step()')
            assert run(graph, 'g.tag') == 0


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
@pytest.mark.parametrize("source", ["g", "__", "_g"])
def test_each_run_asks_its_own_policy_through_g_and_the_detached_sources(kind, source):
    # A thread takes its last run's access record, and the detached sources
    # bound to it, again only for a run that asks for the same. Runs that
    # leave the source untouched (so that what they bound is kept) come
    # between runs that read through it, under a policy that refuses, none,
    # and one that allows reads, in turns.
    g = kw.Graph.tinkerpop_modern()
    deny, reads = kw.AccessPolicy.deny_all(), kw.AccessPolicy.read_only()

    def run(script, policy):
        if kind == "dry_run":
            return g.dry_run(script, policy=policy).result
        return g.execute(script, atomic=(kind == "atomic"), policy=policy)

    count = f"{source}.v().count().next()"
    expected = 6 if source == "g" else 0
    turns = [None, deny, None, deny, deny, reads, None, reads, deny, None]
    for before, policy in zip([None] + turns, turns):
        assert run("1", before) == 1
        if policy is deny:
            with pytest.raises(kw.PermissionDeniedError, match=r"at #0: v\(\)"):
                run(count, policy)
        else:
            assert run(count, policy) == expected


# What each script needs of a policy: (action, resource) pairs, and whether
# its writes go to the script's own graph (`_g`), which needs nobody's leave
# to write.
GRANTS = [
    ('g.v("1").values("name").next()', [("read", "data")], False),
    ('g.v("1").property("visits", 1).iterate()', [("read", "data"), ("update", "data")], False),
    ('g.add_v("person").iterate()', [("create", "data")], False),
    ('_g.add_v("person").iterate(); 1', [], True),
    ('_g.add_v("person").iterate(); _g.v().count().next()', [("read", "data")], True),
]
POLICIES = {
    "none": None,
    "read_only": kw.AccessPolicy.read_only(),
    "deny_all": kw.AccessPolicy.deny_all(),
    "allow_all": kw.AccessPolicy.allow_all(),
    "no_updates": kw.AccessPolicy.allow_all().deny("update", "*"),
}
# Each policy after each other one, and each twice in a row, so that a run
# finds what the last run under any policy (the same object or another)
# left behind.
TURNS = ["none", "none", "read_only", "read_only", "none", "deny_all", "no_updates", "no_updates",
         "allow_all", "read_only", "deny_all", "deny_all", "none", "no_updates", "read_only",
         "allow_all", "allow_all", "none"]


def allowed(policy, needs):
    return policy is None or all(policy.allows(a, r) for a, r in needs)


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
@pytest.mark.parametrize("script,needs,private", GRANTS)
def test_a_kept_grant_serves_only_the_policy_that_gave_it(kind, script, needs, private):
    # A run from a kept plan skips asking a policy that granted the plan
    # before; it must ask every other policy, and never carry a refusal or
    # a grant over to another.
    g = kw.Graph.tinkerpop_modern()

    def run(policy):
        if kind == "dry_run":
            return g.dry_run(script, policy=POLICIES[policy])
        return g.execute(script, atomic=(kind == "atomic"), policy=POLICIES[policy])

    for name in TURNS:
        policy = POLICIES[name]
        if allowed(policy, needs):
            run(name)
        else:
            assert not private or needs
            with pytest.raises(kw.PermissionDeniedError):
                run(name)


OLDER = {"name": "older", "params": {"min": {"schema": {"type": "integer"}, "default": 30}},
         "body": 'fn older(min) { g.v().has("age", P.gt(min)).values("name") }'}


@pytest.mark.parametrize("kind", ["call_query", "plain", "atomic", "dry_run"])
def test_a_saved_query_asks_each_policy_in_turn(kind):
    # The query's own runs are kept plans too, under the caller's policy;
    # a redefinition in the middle changes what the same call runs.
    g = kw.Graph.tinkerpop_modern()
    g.define_query(OLDER)
    script = 'g.query("older", #{min: 30}).to_list()'

    def run(policy):
        if kind == "call_query":
            return g.call_query("older", {"min": 30}, policy=policy)
        if kind == "dry_run":
            return g.dry_run(script, policy=policy).result
        return g.execute(script, atomic=(kind == "atomic"), policy=policy)

    expected = ["josh", "peter"]
    for turn, name in enumerate(TURNS):
        if turn == len(TURNS) // 2:
            g.define_query(dict(OLDER, body='fn older(min) { g.v().has("age", P.lt(min)).values("name") }'))
            expected = ["marko", "vadas"]
        policy = POLICIES[name]
        if allowed(policy, [("execute", "definition"), ("read", "data")]):
            assert run(policy) == expected
        else:
            with pytest.raises(kw.PermissionDeniedError):
                run(policy)


@pytest.mark.parametrize("kind", list(RUN_KINDS))
def test_a_deadline_ends_only_its_own_run(kind):
    # The thread's engine and its stop checks serve run after run: a stop
    # that one run's deadline set must never reach the runs after it,
    # which check as often as it did (a loop of many operations).
    run = RUN_KINDS[kind]
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(unlimited=True)
    counting = "let n = 0; for i in 0..300000 { n += 1; } n + g.v().count().next()"
    for timeout in [None, 60]:
        with pytest.raises(kw.KnotwardenError, match="evaluationTimeout"):
            run(g, "loop { }", timeout=0.2)
        # That deadline has passed by now.
        assert run(g, counting, timeout=timeout) == 300006
        assert run(g, counting) == 300006


# A script's `g` and the names bound after it: each shape with what it
# answers, every declaration and rebinding form a script has for the name
# (the parser's own, eval's, a loop's, a parameter's, a closure's, an
# export), and a parameter hiding a token bound after `g`.
G_NAME_SHAPES = [
    ('let g = 5; g', None, 5),
    ('{ let g = 5; } g.v().count().next()', None, 6),
    ('eval("let g = 5"); g', None, 5),
    ('{ eval("let g = 5"); g }', None, 5),
    ('{ eval("let g = 5"); } g.v().count().next()', None, 6),
    ('for g in [1, 2] { } g.v().count().next()', None, 6),
    ('let s = 0; for g in [1, 2] { s += g } s', None, 3),
    ('fn f(g) { g } f(7)', None, 7),
    ('let f = |g| g + 1; f.call(1)', None, 2),
    ('let h = || g; h.call().v().count().next()', None, 6),
    ('g = 5; g', None, 5),
    ('let g = g.with("k", 1); g.v().count().next()', None, 6),
    ('if true { let g = 3; g } else { 0 }', None, 3),
    ('let x = 0; do { let g = 4; x = g; } while false; x + g.v().count().next()', None, 10),
    ('switch 1 { 1 => { let g = 2; g } }', None, 2),
    ('export g as h; g.v().count().next()', None, 6),
    ('export P as Pred; g.v().has("age", P.gt(30)).count().next()', None, 2),
    ('[first, g.v().count().next()]', {"first": 9}, [9, 6]),
    ('[x, g.v().count().next()]', {"x": 3}, [3, 6]),
    ('type_of(first) == type_of(last)', None, True),
]


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
def test_g_and_the_names_after_it_resolve_alike_whatever_the_last_run_did(kind):
    # Every shape after every other one on the same thread, so each runs in
    # the scope the one before it left (kept, or dropped and built anew).
    g = kw.Graph.tinkerpop_modern()

    def run(script, params):
        if kind == "dry_run":
            return g.dry_run(script, params).result
        return g.execute(script, params, atomic=(kind == "atomic"))

    for before, before_params, _ in G_NAME_SHAPES:
        for script, params, expected in G_NAME_SHAPES:
            run(before, before_params)
            assert run(script, params) == expected, (before, script)
    with pytest.raises(kw.KnotwardenError, match="reserved"):
        run('g', {"g": 1})
    assert run('g.v("1").values("name").next()', None) == "marko"


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
def test_a_run_reaches_only_the_functions_of_its_own_script(kind):
    # Each run's functions are its script's alone: one a run before defined
    # is not found in the next, however the two alternate on the thread.
    g = kw.Graph.tinkerpop_modern()

    def run(script):
        if kind == "dry_run":
            return g.dry_run(script).result
        return g.execute(script, atomic=(kind == "atomic"))

    for i in range(4):
        assert run(f'fn f() {{ {i} }} fn h(x) {{ x + f() }} h(1)') == i + 1
        for missing in ('f()', 'h(1)', 'g.v().count().next() + f()'):
            with pytest.raises(kw.KnotwardenError, match="not found"):
                run(missing)
        assert run('fn f() { "own" } f()') == "own"
        assert run('g.v("1").values("name").next()') == "marko"


# What a run may do with its `params`, with the answer it gives: add to it,
# tag it, replace it, capture it, alias it, copy it out, fail with it
# changed. Each is followed by runs that read `params` under other
# parameters, which must see only their own.
PARAMS_USES = [
    ('params.y = 2; params', {"x": 1}, {"x": 1, "y": 2}),
    ('params.set_tag(7); params.tag()', {}, 7),
    ('params = 5; params', {"x": 1}, 5),
    ('let f = || params; params.z = 3; f.call()', {}, {"z": 3}),
    ('let p = params; params.q = 1; [p, params]', {"x": 1}, [{"x": 1}, {"x": 1, "q": 1}]),
    ('params.clear(); params.w = x; params', {"x": "1"}, {"w": "1"}),
    ('params.fail = 1; throw "no"', {}, None),
    ('params', {}, {}),
]
PARAMS_READS = [
    ({}, {}),
    ({"x": 1}, {"x": 1}),
    ({"a": 1.5, "b": None, "c": "text"}, {"a": 1.5, "b": None, "c": "text"}),
]


@pytest.mark.parametrize("kind", ["plain", "atomic", "dry_run"])
def test_params_holds_only_the_parameters_of_its_own_call(kind):
    g = kw.Graph.tinkerpop_modern()

    def run(script, params):
        if kind == "dry_run":
            return g.dry_run(script, params).result
        return g.execute(script, params, atomic=(kind == "atomic"))

    for _ in range(2):
        for script, params, expected in PARAMS_USES:
            if expected is None:
                with pytest.raises(kw.KnotwardenError):
                    run(script, params)
            else:
                assert run(script, params) == expected, script
            for read, seen in PARAMS_READS:
                assert run('[params, params.tag()]', read) == [seen, 0], (script, read)
            assert run('g.v(x).values("name").next()', {"x": "2"}) == "vadas"
            assert run('g.v("1").values("name").next()', None) == "marko"


def test_params_holds_only_its_own_call_s_parameters_on_every_thread():
    g = kw.Graph.tinkerpop_modern()
    failures = []

    def work(n):
        try:
            for i in range(50):
                mine = {"n": n, "i": i}
                if g.execute('params.extra = n; params.len()', mine) != 3:
                    failures.append(("len", n, i))
                if g.execute('params', mine) != mine:
                    failures.append(("params", n, i))
                if g.execute('params', None) != {}:
                    failures.append(("empty", n, i))
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# The modern graph as the name-taking steps below read it.
_NAMES = {"1": "marko", "2": "vadas", "3": "lop", "4": "josh", "5": "ripple", "6": "peter"}
_LABELS = {"1": "person", "2": "person", "3": "software", "4": "person", "5": "software", "6": "person"}
_MARKO = {"name": "marko", "age": 29}
_OUT_OF_MARKO = [("knows", "2"), ("knows", "4"), ("created", "3")]


def _quoted(items):
    return ", ".join(f'"{i}"' for i in items)


def _name_shapes():
    """Each name-taking step with one, two and three names, spread and as one
    list: one name is kept inside the record, more move it to a list of their
    own, and the plans kept for each shape must never answer for another."""
    shapes = []
    for n in (1, 2, 3):
        ids = ["1", "4", "9"][:n]
        labels = ["knows", "likes", "created"][:n]
        keys = ["age", "lang", "name"][:n]
        kinds = ["software", "robot", "person"][:n]
        for spread in (True, False):
            args = (lambda xs: _quoted(xs)) if spread else (lambda xs: f"[{_quoted(xs)}]")
            shapes += [
                (f"g.v({args(ids)}).values(\"name\").to_list()", sorted(_NAMES[i] for i in ids if i in _NAMES)),
                (f'g.v("1").out({args(labels)}).values("name").to_list()',
                 sorted(_NAMES[v] for label, v in _OUT_OF_MARKO if label in labels)),
                (f'g.v("1").values({args(keys)}).to_list()', sorted(str(_MARKO[k]) for k in keys if k in _MARKO)),
                (f"g.v().has_label({_quoted(kinds)}).values(\"name\").to_list()",
                 sorted(_NAMES[v] for v in _NAMES if _LABELS[v] in kinds)),
            ]
    return shapes


def test_steps_given_one_name_or_several_answer_alike_in_every_kind_of_run():
    g = kw.Graph.tinkerpop_modern()
    shapes = _name_shapes()
    for run in (g.execute, lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result):
        # Interleaved, so each shape's second run follows runs of the others.
        for _ in range(2):
            for script, expected in shapes:
                assert sorted(str(a) for a in run(script)) == sorted(str(e) for e in expected), script
