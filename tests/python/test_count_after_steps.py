"""A count() right after a one-to-one step that cannot drop a traverser
counts the step's input without running the step; a count() after a step
that may drop runs it. Both must give what the traversal yields when it is
listed: every step is tried on every kind of value, with the optimizer on
and off, on the three roads of a script."""

import pytest

import knotwarden as kw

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
    yield lambda s: graph.execute(s)
    yield lambda s: graph.execute(s, atomic=True)
    yield lambda s: graph.dry_run(s).result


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
