"""Steps that take a list of ids, labels, keys or values (v, e, has_id,
has_label, values, out, inject, ...) take it from 0 to 10 arguments or, for
the list forms, as one array: g.v("1", "2") and g.v(["1", "2"]) are the same
call. Swept over every argument count, with the arguments given as literals,
as variables, as captured (shared) variables and as an array variable; on a
variable receiver and on the answer of the step before; in plain, atomic and
dry runs, each script run twice (the second from the thread's kept scope,
plans and call sites)."""

import pytest

import knotwarden as kw
from every_way import ROADS as MODES


# (step, receiver, palette of argument texts, terminal, whether one array is
# the list itself). The palette is cycled to make n arguments.
STEPS = [
    ("v", "g", ['"1"', '"2"', '"4"', '"6"', '"3"'], '.id().to_list()', True),
    ("e", "g", ['"7"', '"9"', '"12"'], '.id().to_list()', True),
    ("has_id", "g.v()", ['"1"', '"5"', '"6"'], '.id().to_list()', True),
    ("has_label", "g.v()", ['"person"', '"software"', '"nobody"'], '.id().to_list()', True),
    ("values", 'g.v("1", "3")', ['"name"', '"age"', '"lang"', '"none"'], '.to_list()', True),
    ("properties", 'g.v("4")', ['"age"', '"name"'], '.value().to_list()', True),
    ("out", 'g.v("1")', ['"knows"', '"created"', '"none"'], '.id().to_list()', True),
    ("both_e", 'g.v("4")', ['"knows"', '"created"'], '.id().to_list()', True),
    ("inject", "g", ["1", '"a"', "2.5", "true"], '.to_list()', False),
]

MIN_ARGS = {"has_id": 1, "has_label": 1}


def args_of(palette, n):
    return [palette[i % len(palette)] for i in range(n)]


def forms(step, receiver, palette, terminal, n, array_form):
    """Scripts that must all give the same answer for n arguments."""
    args = args_of(palette, n)
    listed = ", ".join(args)
    names = [f"a{i}" for i in range(n)]
    lets = " ".join(f"let {a} = {v};" for a, v in zip(names, args))
    capture = f"let keep = || [{', '.join(names)}];" if n else ""
    scripts = [
        f"{receiver}.{step}({listed}){terminal}",
        f"{lets} {receiver}.{step}({', '.join(names)}){terminal}",
        f"{lets} {capture} {receiver}.{step}({', '.join(names)}){terminal}",
        f"let r = {receiver}; r.{step}({listed}){terminal}",
    ]
    if array_form and n >= 1:
        scripts += [
            f"{receiver}.{step}([{listed}]){terminal}",
            f"let l = [{listed}]; {receiver}.{step}(l){terminal}",
            f"let l = [{listed}]; let keep = || l; {receiver}.{step}(l){terminal}",
        ]
    return scripts


CASES = [
    pytest.param(step, receiver, palette, terminal, n, array_form, id=f"{step}-{n}")
    for step, receiver, palette, terminal, array_form in STEPS
    for n in range(MIN_ARGS.get(step, 0), 11)
]


@pytest.fixture(scope="module")
def graph():
    return kw.Graph.tinkerpop_modern()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("step,receiver,palette,terminal,n,array_form", CASES)
def test_every_form_of_a_list_step_call_answers_alike(graph, mode, step, receiver, palette, terminal, n, array_form):
    run = MODES[mode]
    scripts = forms(step, receiver, palette, terminal, n, array_form)
    first = run(graph, scripts[0])
    for script in scripts:
        assert run(graph, script) == first, script
        assert run(graph, script) == first, script + " (again)"


def test_list_steps_answer_what_their_arguments_name(graph):
    g = graph
    assert g.execute('g.v("1", "2").values("name").to_list()') == ["marko", "vadas"]
    assert g.execute('g.v(["1", "2"]).values("name", "age").to_list()') == ["marko", 29, "vadas", 27]
    # No argument names every key; an empty list names none.
    assert g.execute('g.v("1").values().to_list()') == ["marko", 29]
    assert g.execute('g.v("1").values([]).to_list()') == []
    assert g.execute("g.inject([1, 2]).to_list()") == [[1, 2]]
    assert g.execute("g.inject(1, 2).to_list()") == [1, 2]


@pytest.mark.parametrize("step", ["v", "values", "out", "inject"])
def test_eleven_arguments_find_no_function(graph, step):
    script = f'g.{step}({", ".join(["1"] * 11)})'
    with pytest.raises(kw.KnotwardenError, match="Function not found"):
        graph.execute(script)


# Lengths in an order that makes every list shorter and longer than the one
# before it, so that a list that kept anything of the call before (its
# items or its length) answers wrong.
LENGTHS = [3, 0, 1, 10, 2, 0, 5, 1, 7, 4]
KEY_PALETTE = ["name", "age", "none"]
ID_PALETTE = ["1", "2", "4", "9"]


def _quoted(items):
    return ", ".join(f'"{i}"' for i in items)


@pytest.mark.parametrize("mode", MODES)
def test_list_calls_in_turn_see_only_their_own_arguments(graph, mode):
    run = MODES[mode]
    person = {"name": "marko", "age": 29}
    names = {"1": "marko", "2": "vadas", "4": "josh"}
    for turn in range(2):
        for i, n in enumerate(LENGTHS):
            keys = [KEY_PALETTE[(i + j) % len(KEY_PALETTE)] for j in range(n)]
            got = run(graph, f'g.v("1").values({_quoted(keys)}).to_list()')
            # One value for every key named, as often as it is named.
            want = list(person.values()) if n == 0 else [person[k] for k in keys if k in person]
            assert sorted(got, key=str) == sorted(want, key=str), keys
            ids = [ID_PALETTE[(i + j) % len(ID_PALETTE)] for j in range(n)]
            got = run(graph, f'g.v({_quoted(ids)}).values("name").to_list()')
            want = [names[x] for x in ids if x in names] if n else list(
                run(graph, 'g.v().values("name").to_list()'))
            assert sorted(got) == sorted(want), ids
            # A step that takes its list for itself, between the ones that
            # read theirs in place.
            assert run(graph, f"g.inject({', '.join(str(j) for j in range(n))}).to_list()") == list(range(n))
            # List calls inside a list call's arguments gather their own.
            got = run(graph, f'g.v("1").union(__.values({_quoted(keys)}), __.values("name")).to_list()')
            inner = list(person.values()) if n == 0 else [person[k] for k in keys if k in person]
            assert sorted(got, key=str) == sorted(inner + ["marko"], key=str), keys
