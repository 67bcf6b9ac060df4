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

MODES = {
    "plain": lambda g, s: g.execute(s),
    "atomic": lambda g, s: g.execute(s, atomic=True),
    "dry_run": lambda g, s: g.dry_run(s).result,
}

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
