"""A list that a terminal makes for a script (to_list(), a traversal the
script returns, one inside a value it returns) is held to the script's
data-size limits and to the memory budget while it is made: a list past a
limit is refused where it passes it, naming that limit, instead of being
made whole first; a list inside them answers as it always did."""

import re

import pytest

import knotwarden as kw
from every_way import RUN_WAYS

# The kinds of element a list holds, each the traversal that lists them on
# the graphs below.
KINDS = {
    "vertices": 'g.v()',
    "edges": 'g.e()',
    "values": 'g.v().values("note")',
    "paths": 'g.v().out().path()',
    "maps": 'g.v().value_map()',
}

# How a script has a list made: the to_list() it returns, one it reads,
# the traversal it returns (run for the host), and one inside a returned
# array (run for the script's value).
TERMINALS = {
    "to_list": "{t}.to_list()",
    "read": "let l = {t}.to_list(); l.len()",
    "returned": "{t}",
    "nested": "[{t}]",
}


def chain(n, note, **options):
    """`n` vertices each with a name and a note of about `note` bytes, and
    an edge from each to the next carrying a note too."""
    g = kw.Graph(**options)
    g.execute('for i in 0..n { g.add_v("p").property("name", "n" + i).property("note", note + i).iterate(); }',
              {"n": n, "note": "x" * note})
    g.execute('let vs = g.v().id().to_list(); '
              'for i in 1..vs.len() { g.v(vs[i - 1]).add_e("knows").to(__.v(vs[i])).property("note", "e" + i).iterate(); }')
    return g


def outcome(g, script, run):
    try:
        return run(g, script)
    except kw.KnotwardenError as e:
        return str(e)


@pytest.fixture(scope="module")
def small():
    return chain(12, 5)


def smallest_passing(passes, high):
    """The smallest limit in [1, high] that `passes` (which must pass at
    `high` and, from wherever it first passes, above)."""
    low = 1
    assert passes(high)
    while low < high:
        mid = (low + high) // 2
        if passes(mid):
            high = mid
        else:
            low = mid + 1
    return low


# The limit a list is refused at is where the engine's values made one by
# one (next() of each item, pushed onto an array) are refused: the list is
# weighed as it grows by the weight the array would have, so a list inside
# the limits answers as before, one item over fails, and every way the
# script has it made meets the same bound.
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("limit,key", [("max_array_size", "script.max_array_size"),
                                       ("max_map_size", "script.max_map_size"),
                                       ("max_string_size", "script.max_string_size")])
def test_a_list_is_refused_where_its_items_pass_the_limit(small, kind, limit, key):
    t = KINDS[kind]
    g = small
    pushed = (f"let n = {t}.count().next(); let out = []; "
              f"for i in 0..n {{ out.insert(i, {t}.range(i, i + 1).next()); }} out.len()")

    def under(size, script, run=RUN_WAYS["plain"]):
        g.set_limits(unlimited=True)
        g.set_limits(**{limit: size})
        return outcome(g, script, run)

    everything = under(0, f"{t}.to_list()")
    count = len(everything)
    bound = smallest_passing(lambda size: under(size, pushed) == count, 1 << 20)
    for terminal, form in TERMINALS.items():
        script = form.format(t=t)
        for way, run in RUN_WAYS.items():
            within = under(bound, script, run)
            expected = {"to_list": everything, "read": count, "returned": everything, "nested": [everything]}
            assert within == expected[terminal], (terminal, way)
            if bound == 1:
                continue  # the list holds nothing this limit counts
            refused = under(bound - 1, script, run)
            assert isinstance(refused, str) and f"Resource limit '{key}' exceeded (limit {bound - 1})" in refused, \
                (terminal, way, refused)


# A list that would pass a limit many times over is refused as the limit
# is passed: with every other limit off, the first limit the items pass
# is the one named, whatever the list's final weight.
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("terminal", list(TERMINALS))
def test_a_long_list_names_the_limit_it_passes_first(small, kind, terminal):
    g = small
    script = TERMINALS[terminal].format(t=KINDS[kind])
    for way, run in RUN_WAYS.items():
        # One item fits the array limit, the strings and maps of the whole
        # list fit theirs; the whole list passes all three.
        g.set_limits(unlimited=True)
        g.set_limits(max_array_size=1 if kind != "paths" else 3, max_string_size=1 << 20, max_map_size=1 << 20)
        refused = outcome(g, script, run)
        assert isinstance(refused, str) and "script.max_array_size" in refused, (way, refused)
    g.set_limits()


def limit_and_reached(message):
    m = re.search(r"Resource limit 'memory.limit' exceeded \(limit (\d+), reached (\d+)\)", message)
    assert m, message
    return int(m[1]), int(m[2])


@pytest.fixture(scope="module")
def noted():
    g = chain(3000, 500)
    g.set_limits(unlimited=True)
    return g


# The memory a traversal's answer takes is charged to the run's memory
# budget item by item: a list that needs a few megabytes more than the
# budget leaves is refused once it passes it, at its last step, with the
# memory in use then a little above the budget (well under one list's
# worth), however the list is made. The maps of value_map() are made by
# the step itself, inside the run, and are not the list's.
@pytest.mark.parametrize("kind", ["vertices", "edges", "values", "paths"])
@pytest.mark.parametrize("terminal", list(TERMINALS))
def test_a_list_is_charged_to_the_memory_budget_as_it_is_made(noted, kind, terminal):
    g = noted
    room = 1 << 20
    footprint = g.execute("g.memory_usage()")["total_bytes"]
    t = f'g.with("memory.limit", {footprint + room}).' + KINDS[kind][2:]
    script = TERMINALS[terminal].format(t=t)
    for way, run in RUN_WAYS.items():
        refused = outcome(g, script, run)
        assert isinstance(refused, str), way
        limit, reached = limit_and_reached(refused)
        assert limit == footprint + room
        assert limit < reached < limit + (64 << 10), (way, reached - limit)
        assert "execution failed" in refused and KINDS[kind][2:] in refused, refused
    # The same list with room for it answers whole.
    whole = TERMINALS[terminal].format(t=f'g.with("memory.limit", {footprint + (64 << 20)}).' + KINDS[kind][2:])
    expected = g.execute(TERMINALS[terminal].format(t=KINDS[kind]))
    for run in RUN_WAYS.values():
        assert run(g, whole) == expected


# Under the graph's own budget the script's run is bounded as well: the
# list a terminal makes for it counts as the run's memory while it is made.
@pytest.mark.parametrize("terminal", list(TERMINALS))
def test_a_list_counts_as_the_runs_memory_under_the_graphs_budget(terminal):
    probe = chain(3000, 500)
    footprint = probe.execute("g.memory_usage()")["total_bytes"]
    g = chain(3000, 500, memory_limit=footprint + (1 << 20))
    g.set_limits(unlimited=True)
    script = TERMINALS[terminal].format(t=KINDS["vertices"])
    for way, run in RUN_WAYS.items():
        refused = outcome(g, script, run)
        assert isinstance(refused, str) and "Resource limit 'memory.limit' exceeded" in refused, (way, refused)
    # A list that fits answers as it would without the budget.
    fits = TERMINALS[terminal].format(t="g.v().limit(100)")
    for run in RUN_WAYS.values():
        assert run(g, fits) == probe.execute(fits)


# Inside the default limits, lists answer whole every way, the same as
# with no limits at all.
@pytest.mark.parametrize("terminal", list(TERMINALS))
def test_lists_inside_the_limits_answer_as_without_them(small, terminal):
    g = small
    for kind, t in KINDS.items():
        script = TERMINALS[terminal].format(t=t)
        g.set_limits(unlimited=True)
        free = g.execute(script)
        g.set_limits()
        for run in RUN_WAYS.values():
            assert run(g, script) == free, kind
