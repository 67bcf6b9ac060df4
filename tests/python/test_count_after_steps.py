"""A count() right after a one-to-one step that cannot drop a traverser
counts the step's input without running the step; a count() after a step
that may drop runs it. Both must give what the traversal yields when it is
listed: every step is tried on every kind of value, with the optimizer on
and off, on the three roads of a script."""

import pytest

import knotwarden as kw
from every_way import ROADS, runs

# Where the traversers come from: one source per kind of value a step meets.
SOURCES = [
    'g.v()',
    'g.e()',
    'g.v().out().out()',                       # merged walkers, bulk above 1
    'g.v().properties()',
    'g.e().properties()',
    'g.v().values("name")',
    'g.v().values("age")',
    'g.inject(" ab c ", "", ())',
    'g.inject([1, 2, 3], [], ["a", "b"])',
    'g.inject(#{a: 1, b: "x"}, #{})',
    'g.v().out().path()',
    'g.v().as("a").out().as("b").select("a", "b")',
    'g.v().has_label("nobody")',
]

# One output per input, whatever it meets (or an error): a count() after
# them does not run them.
NEVER_DROP = [
    'to_upper()', 'to_lower()', 'trim()', 'l_trim()', 'r_trim()', 'length()',
    'reverse()', 'substring(1, 2)', 'replace("a", "b")',
    'to_upper(Scope.local)', 'length(Scope.local)', 'trim(Scope.local)',
    'element_map()', 'element_map("name")', 'value_map()', 'value_map(true)',
    'value_map("name")', 'value_map().by(__.unfold())',
    'limit(Scope.local, 1)', 'skip(Scope.local, 1)', 'tail(Scope.local, 1)',
    'tail(Scope.local)', 'range(Scope.local, 0, 1)', 'limit(Scope.local, -3)',
    'project("a", "b").by("name").by(T.id)', 'project("a")',
    'project("a").by(__.out())', 'path()', 'math("_ + 1")',
    'count(Scope.local)', 'label()', 'id()',
]

# Steps that may drop (or run for their errors) stay in the run.
MAY_DROP = [
    'split("a")', 'concat("x")', 'conjoin("-")', 'format("%{name}")',
    'sum(Scope.local)', 'max(Scope.local)', 'mean(Scope.local)',
    'path().by("name")', 'math("_ + 1").by("age")', 'select("a")',
    'combine([1])', 'values("name")',
]

SOURCE_PREFIXES = ['', 'with("optimizer.disabled", ["all"]).']


def roads(graph):
    return runs(graph, *ROADS)


def outcome(run, script):
    try:
        return ("value", run(script))
    except kw.KnotwardenError as e:
        return ("error", type(e))


@pytest.mark.parametrize("source", SOURCES)
def test_a_count_agrees_with_the_listed_run(modern, source):
    for run in roads(modern):
        for prefix in SOURCE_PREFIXES:
            src = source.replace("g.", "g." + prefix, 1)
            n_in = run(f"{src}.count().next()")
            for step in NEVER_DROP + MAY_DROP:
                listed = outcome(run, f"{src}.{step}.to_list().len()")
                counted = outcome(run, f"{src}.{step}.count().next()")
                case = (prefix, source, step, listed, counted)
                if listed[0] == "value":
                    # Bulked walkers list one item per unit of bulk.
                    assert counted == listed, case
                elif step in NEVER_DROP:
                    assert counted == ("value", n_in), case
                else:
                    assert counted == listed, case


def test_the_step_before_a_count_is_not_run_and_its_failure_is_not_met(modern):
    for run in roads(modern):
        assert run('g.inject(1).to_upper().count().next()') == 1
        assert run('g.inject(1, 2).limit(Scope.local, -1).count().next()') == 2
        assert run('g.v().element_map().count().next()') == 6
        with pytest.raises(kw.KnotwardenError, match="expected type"):
            run('g.inject(1).to_upper().to_list()')
        with pytest.raises(kw.KnotwardenError, match="sum"):
            run('g.inject(#{a: 1}).sum(Scope.local).count().next()')


# Steps that emit exactly one traverser whatever they receive, each written
# so that it fails when it runs on the modern graph's vertices: a count()
# right after them answers 1 without running them, on an empty input too.
ONE_RESULT_FAILING = [
    'group_count().by("name").by("age")', 'group_count().by(Order.desc)', 'group().by(["a"])',
    'group().by(T.label).by(Column.keys)', 'fold(0, Operator.sum)', 'cap("never_declared")',
    'tree().by(Order.desc)',
]
# One-to-one steps that fail every traverser they run on (a refused by(), a
# select of no keys): a count() right after them counts their input.
ONE_TO_ONE_REFUSED = [
    'order(Scope.local).by(["a"])', 'order(Scope.local).by(Order.desc).by(["a"])', 'select([])',
]


@pytest.mark.parametrize("source", ['g.v()', 'g.v().has_label("nobody")', 'g.inject([2, 1], [])'])
def test_what_a_count_never_runs_never_fails(modern, source):
    for run in roads(modern):
        for prefix in SOURCE_PREFIXES:
            src = source.replace("g.", "g." + prefix, 1)
            n_in = run(f"{src}.count().next()")
            for step in ONE_RESULT_FAILING:
                case = (prefix, source, step)
                assert run(f"{src}.{step}.count().next()") == 1, case
                if n_in:
                    assert outcome(run, f"{src}.{step}.to_list()")[0] == "error", case
            for step in ONE_TO_ONE_REFUSED:
                case = (prefix, source, step)
                assert run(f"{src}.{step}.count().next()") == n_in, case
                listed = outcome(run, f"{src}.{step}.to_list()")
                assert listed == ("value", []) if n_in == 0 else listed[0] == "error", case


# Steps a count() could skip (one result per input, or one in all) whose
# by() children write: the count runs them, so the writes happen as in the
# listed run, also when the count sits inside local() or where().
WRITING_CHILDREN = [
    'project("p").by(__.add_v("n"))', 'project("p", "q").by("name").by(__.add_v("n").id())',
    'value_map().by(__.add_v("n"))', 'group().by(__.add_v("n"))', 'group().by(T.label).by(__.add_v("n").fold())',
    'group_count().by(__.add_v("n"))', 'tree().by(__.add_v("n").id())',
    'project("p").by(__.out().add_v("n").count())', 'project("p").by(__.union(__.identity(), __.add_v("n")).fold())',
]
WRITING_SHAPES = ['g.{p}v().{s}.{end}', 'g.{p}v().local(__.{s}.count()).{end}',
                  'g.{p}v().where(__.{s}.count().is(P.gt(0))).{end}']


def new_vertices(run, script):
    g = kw.Graph.tinkerpop_modern()
    run(g)(script)
    return g.execute('g.v().has_label("n").count().next()')


@pytest.mark.parametrize("step", WRITING_CHILDREN)
def test_a_count_runs_a_step_whose_children_write(step):
    for make_run in (lambda g: g.execute, lambda g: lambda s: g.execute(s, atomic=True)):
        for prefix in SOURCE_PREFIXES:
            for shape in WRITING_SHAPES:
                listed = new_vertices(make_run, shape.format(p=prefix, s=step, end="iterate()"))
                counted = new_vertices(make_run, shape.format(p=prefix, s=step, end="count().next()"))
                assert counted == listed > 0, (prefix, shape, step)


def test_a_count_keeps_the_side_effects_of_a_step_it_would_skip(modern):
    for run in roads(modern):
        assert run('g.v().project("p").by(__.aggregate("x")).count().cap("x").unfold().count().next()') == 6
        assert run('g.v().group().by(__.values("name").store("x")).count().cap("x").unfold().count().next()') == 6


def test_a_cast_that_cannot_drop_is_not_run_before_a_count(modern):
    for run in roads(modern):
        assert run('g.inject("not a number").as_number().count().next()') == 1
        assert run('g.inject("x", "y").cast(GType.LONG, CastPolicy.Default(0)).count().next()') == 2
        assert run('g.inject("x", 1).cast(GType.LONG, CastPolicy.Skip).count().next()') == 1
        with pytest.raises(kw.KnotwardenError, match="expected type"):
            run('g.inject("not a number").as_number().to_list()')


# The whole grid: each step that takes a child, with a child that writes,
# one that fails and one that does neither, under a count() at the top and
# inside local() and where(), optimizer on and off, on the three roads. A
# child that writes always writes as the listed run does; a failing child
# of a step the count skips (one result per input, or one in all) is never
# met, while a step whose child decides its output (local, where, map,
# flat_map) runs and fails.
GRID_STEPS = {
    "project": 'project("p").by({c})', "value_map": "value_map().by({c})", "group": "group().by({c})",
    "group_values": "group().by(T.label).by({c}.fold())", "group_count": "group_count().by({c})",
    "tree": "tree().by({c})", "local": "local({c})", "where": "where({c})", "map": "map({c})",
    "flat_map": "flat_map({c})",
}
SKIPPED = {"project", "value_map", "group", "group_values", "group_count", "tree"}
GRID_CHILDREN = {"writes": '__.add_v("n")', "fails": '__.values("name").as_number()', "pure": '__.identity()'}
# (the counted form, the listed form that runs the same steps)
GRID_SHAPES = [
    ("g.{p}v().{s}.count().next()", "g.{p}v().{s}.iterate()"),
    ("g.{p}v().local(__.{s}.count()).to_list()", "g.{p}v().local(__.{s}.fold()).iterate()"),
    ("g.{p}v().where(__.{s}.count().is(P.gt(0))).count().next()", "g.{p}v().where(__.{s}.fold()).iterate()"),
]


def grid_roads():
    """Each road as a function of a script: its outcome and the graph
    writes it made (counted from the change set of a dry run)."""
    def plain(atomic):
        def go(script):
            g = kw.Graph.tinkerpop_modern()
            answer = g.execute(script, atomic=atomic)
            return answer, g.execute('g.v().count().next()') - 6
        return go

    def dry(script):
        result = kw.Graph.tinkerpop_modern().dry_run(script)
        return result.result, len(result.changes["mutations"])
    return [plain(False), plain(True), dry]


def grid_outcome(go, script):
    try:
        return ("value",) + go(script)
    except kw.KnotwardenError as e:
        return ("error", str(e).split("\n")[0])


@pytest.mark.parametrize("step", sorted(GRID_STEPS))
def test_a_count_keeps_what_children_write_and_skips_only_what_cannot_matter(step):
    for go in grid_roads():
        for prefix in SOURCE_PREFIXES:
            for child_kind, child in GRID_CHILDREN.items():
                s = GRID_STEPS[step].format(c=child)
                for counted_form, listed_form in GRID_SHAPES:
                    counted = grid_outcome(go, counted_form.format(p=prefix, s=s))
                    listed = grid_outcome(go, listed_form.format(p=prefix, s=s))
                    # A barrier() between the step and the count makes the
                    # step run whatever it holds.
                    unfused = grid_outcome(go, counted_form.replace(".count()", ".barrier().count()").format(p=prefix, s=s))
                    case = (prefix, step, child_kind, counted_form, counted, listed, unfused)
                    if child_kind == "writes":
                        assert counted == unfused and counted[0] == listed[0] == "value", case
                        assert counted[2] == listed[2] > 0, case
                    elif child_kind == "fails" and step in SKIPPED:
                        assert listed[0] == unfused[0] == "error" and counted[0] == "value" and counted[2] == 0, case
                    elif child_kind == "fails":
                        assert counted == listed == unfused and listed[0] == "error", case
                    else:
                        assert counted == unfused and counted[0] == "value" and counted[2] == 0, case
