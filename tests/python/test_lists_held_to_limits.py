"""A list that a terminal makes for a script (to_list(), a traversal the
script returns, one inside a value it returns) is held to the script's
data-size limits and to the memory budget while it is made: a list past a
limit is refused where it passes it, naming that limit, instead of being
made whole first; a list inside them answers as it always did."""

import random
import re

import pytest

import knotwarden as kw
from every_way import ROADS, RUN_WAYS, smallest_passing

# The kinds of element a list holds, each the traversal that lists them on
# the graphs below.
KINDS = {
    "vertices": 'g.v()',
    "edges": 'g.e()',
    "values": 'g.v().values("note")',
    "paths": 'g.v().out().path()',
    "maps": 'g.v().value_map()',
}

# How a script has a list made: the to_list() it returns, and one it
# reads.
TERMINALS = {
    "to_list": "{t}.to_list()",
    "read": "let l = {t}.to_list(); l.len()",
}

# A traversal the script returns, itself or inside a value: run as to_list
# runs, but no native's result, so not held to the data-size limits.
RETURNED = {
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


LIMITS = {"max_string_size": "script.max_string_size", "max_array_size": "script.max_array_size",
          "max_map_size": "script.max_map_size"}


def under(g, limits, script, run=RUN_WAYS["plain"]):
    """The script's outcome with `limits` and no other limit."""
    g.set_limits(unlimited=True, **limits)
    return outcome(g, script, run)


def pushed(t):
    """The list of `t` made of the engine's own values, one item at a
    time (next() of each, inserted into an array)."""
    return (f"let n = {t}.count().next(); let out = []; "
            f"for i in 0..n {{ out.insert(i, {t}.range(i, i + 1).next()); }} out.len()")


@pytest.fixture(scope="module")
def weights(small):
    """For each kind, the whole list's weight under each limit: the
    smallest limit its array of engine values passes, made one item at a
    time (0 where the list holds nothing the limit counts)."""
    out = {}
    for kind, t in KINDS.items():
        count = len(under(small, {}, f"{t}.to_list()"))
        out[kind] = {}
        for limit in LIMITS:
            bound = smallest_passing(lambda size: under(small, {limit: size}, pushed(t)) == count, 1 << 20)
            out[kind][limit] = 0 if bound == 1 and under(small, {limit: 1}, pushed(t)) == count else bound
    return out


# Each limit alone: the list is refused where its array of engine values
# would be, whichever way the script has it made: at its weight it answers
# as before, one below it fails naming the limit.
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("limit", list(LIMITS))
def test_a_list_is_refused_where_its_engine_values_would_be(small, weights, kind, limit):
    t = KINDS[kind]
    bound = weights[kind][limit]
    everything = under(small, {}, f"{t}.to_list()")
    expected = {"to_list": everything, "read": len(everything)}
    for terminal, form in TERMINALS.items():
        script = form.format(t=t)
        for way, run in RUN_WAYS.items():
            assert under(small, {limit: max(bound, 1)}, script, run) == expected[terminal], (terminal, way)
            if bound <= 1:
                continue  # the list holds nothing this limit counts
            refused = under(small, {limit: bound - 1}, script, run)
            assert isinstance(refused, str) and \
                f"Resource limit '{LIMITS[limit]}' exceeded (limit {bound - 1})" in refused, (terminal, way, refused)


def whole_value_answer(weight, limits):
    """What the check of the whole list answers: strings first, then
    arrays, then maps; None when it passes."""
    for limit in LIMITS:
        if limits.get(limit, 0) and weight[limit] > limits[limit]:
            return LIMITS[limit]
    return None


# The three limits together, drawn around each bound: whichever limit the
# items pass first, the refusal is the one the check of the whole list
# names (strings before arrays before maps over the whole list), so a
# list refused for its length early on is still refused for its strings
# when the items after it pass the string limit.
@pytest.mark.parametrize("seed", range(6))
def test_the_refusal_is_the_one_the_whole_list_gets(small, weights, seed):
    rng = random.Random(seed)
    for _ in range(12):
        kind = rng.choice(list(KINDS))
        t = KINDS[kind]
        weight = weights[kind]
        limits = {}
        for limit in LIMITS:
            w = max(weight[limit], 1)
            limits[limit] = rng.choice([0, 1, w // 3 or 1, w - 1 or 1, w, w + 1, 4 * w])
        expected = whole_value_answer(weight, limits)
        terminal = rng.choice(list(TERMINALS))
        way = rng.choice(list(RUN_WAYS))
        got = under(small, limits, TERMINALS[terminal].format(t=t), RUN_WAYS[way])
        where = (kind, limits, terminal, way)
        if expected is None:
            assert not isinstance(got, str), (where, got)
        else:
            assert isinstance(got, str) and f"Resource limit '{expected}' exceeded" in got, (where, got)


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


# A list refused for its length keeps nothing past that point: the items
# after it are made, weighed for the refusal the whole list gets, and
# dropped, so a budget that could not hold the whole list is not passed.
@pytest.mark.parametrize("terminal", list(TERMINALS))
def test_a_list_refused_for_its_length_holds_no_more_of_it(noted, terminal):
    g = noted
    footprint = g.execute("g.memory_usage()")["total_bytes"]
    t = f'g.with("memory.limit", {footprint + (1 << 20)}).v()'
    for way, run in RUN_WAYS.items():
        refused = under(g, {"max_array_size": 10}, TERMINALS[terminal].format(t=t), run)
        assert isinstance(refused, str) and "Resource limit 'script.max_array_size' exceeded (limit 10)" in refused, \
            (way, refused)
    g.set_limits(unlimited=True)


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


# The run's bound counts what the script holds beside the list: a list
# that fits alone is refused after the script took most of the room, even
# though the traversal's own use (counted from its start) stays inside it.
def test_a_list_is_refused_in_the_room_the_script_left():
    probe = chain(3000, 500)
    footprint = probe.execute("g.memory_usage()")["total_bytes"]
    g = chain(3000, 500, memory_limit=footprint + (1 << 20))
    g.set_limits(unlimited=True)
    pad = "let pad = []; for i in 0..n { pad.push(i); } "
    listed = "g.v().limit(1000).to_list()"
    for way, run in RUN_WAYS.items():
        assert len(run(g, pad + listed, {"n": 10})) == 1000, way
        assert run(g, pad + "pad.len()", {"n": 30000}) == 30000, way
        refused = outcome(g, pad + listed, lambda g, s: run(g, s, {"n": 30000}))
        assert isinstance(refused, str) and "Resource limit 'memory.limit' exceeded" in refused, (way, refused)


# A returned traversal answers in full whatever the data-size limits (the
# string limit left room for the script's own literals).
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_returned_traversal_answers_in_full_past_the_limits(small, kind):
    t = KINDS[kind]
    everything = under(small, {}, f"{t}.to_list()")
    for form, expected in (("{t}", everything), ("[{t}]", [everything])):
        for way in ("plain", "atomic", "dry_run"):
            got = under(small, {"max_array_size": 1, "max_string_size": 4, "max_map_size": 1},
                        form.format(t=t), RUN_WAYS[way])
            assert got == expected, (form, way, got)
    small.set_limits(unlimited=True)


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


# A list a writing traversal makes is checked once the run's writes are in:
# refused for its size, the writes stand in a plain run (the script's own
# unit takes them back in an atomic run, and a dry run keeps none), as they
# do when the list is made whole before the check.
@pytest.mark.parametrize("limit,size", [("max_array_size", 10), ("max_map_size", 5), ("max_string_size", 20)])
@pytest.mark.parametrize("write", ['g.v().property("x", 1){end}', 'g.v().side_effect(__.add_v("n")){end}'])
@pytest.mark.parametrize("end", [".to_list()", ".id().to_list()", ".values(\"name\").to_list()"])
def test_a_refused_list_of_a_writing_traversal_keeps_its_writes(limit, size, write, end):
    script = write.format(end=end)
    marked = 'g.v().has("x").count().next() + g.v().has_label("n").count().next()'
    for way, run in ROADS.items():
        g = chain(40, 3)
        g.set_limits(unlimited=True, **{limit: size})
        got = outcome(g, script, run)
        g.set_limits(unlimited=True)
        if isinstance(got, str):
            assert f"Resource limit '{LIMITS[limit]}' exceeded" in got, (way, got)
            assert g.execute(marked) == (40 if way == "plain" else 0), way
        else:
            # The list fits this limit (an id list holds no strings): the
            # writes are in and the list is whole.
            assert len(got) == 40, way
            assert g.execute(marked) == (0 if way == "dry_run" else 40), way
