"""A memory budget is measured by the allocator's counters whenever the
counting allocator is there, whatever the process's posted total reads at
that moment: the helpers' unposted counts can leave that total at or below
zero (between two loads, once what helpers allocated was freed on the
reader), and a budget that took that for "no counters" measured by element
counts instead, letting through what it stops otherwise, or stopping what
it lets through."""

import re

import pytest

import knotwarden as kw

LIMIT = 4 << 20
BIG = 200_000  # bytes of each vertex's string: 60 of them pass the limit


@pytest.fixture
def files(tmp_path):
    son = tmp_path / "big.json"
    son.write_text("".join(
        '{"id":"%d","label":"person","properties":{"s":[{"id":{"@type":"g:Int64","@value":%d},"value":"%s"}]}}\n'
        % (i, i, chr(97 + i % 26) * BIG) for i in range(60)))
    ml = tmp_path / "big.graphml"
    ml.write_text('<?xml version="1.0"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                  '<key id="s" for="node" attr.name="s" attr.type="string"/><graph edgedefault="directed">' +
                  "".join(f'<node id="{i}"><data key="s">{chr(97 + i % 26) * BIG}</data></node>' for i in range(60)) +
                  "</graph></graphml>\n")
    return son, ml


def limited():
    return kw.Graph(memory_limit=LIMIT)


ADD_BIG = 'g.inject(1).repeat(__.add_v("a").property("s", "%s")).times(60).iterate()' % ("y" * 100_000)
# The same adds as a loop of traversals, each well under the limit.
ADDS = 'for i in 0..60 { g.add_v("a").property("s", "%s").iterate(); }' % ("y" * 100_000)
# Held by the query alone, well under the limit.
HOLD_SOME = 'g.inject(1).repeat(__.constant("%s")).times(3).fold().next()' % ("y" * 100_000)
# Held by the script itself, no traversal's: a list of texts, and a text
# whose tree takes far more than the limit.
LIST = 'let l = []; for i in 0..100000 { l.push("abcdefghijklmnopqrstuvwxyz" + i); } l.len()'
LONG_SCRIPT = "let a = 0; " + "a += 1; " * 400_000 + "a"

# (what, the call, whether it stops with the counters)
ROADS = [
    ("from_graphson", lambda son, ml: kw.Graph.from_graphson(str(son), memory_limit=LIMIT), True),
    ("from_graphml", lambda son, ml: kw.Graph.from_graphml(str(ml), memory_limit=LIMIT), True),
    ("import_graphson", lambda son, ml: limited().import_graphson(str(son)), True),
    ("import_graphml", lambda son, ml: limited().import_graphml(str(ml)), True),
    ("script import, atomic", lambda son, ml: limited().execute(f'g.import_graphson("{son}")', atomic=True), True),
    ("script import, dry run", lambda son, ml: limited().dry_run(f'g.import_graphml("{ml}")'), True),
    ("script unit", lambda son, ml: limited().execute(ADD_BIG), True),
    ("script unit, atomic", lambda son, ml: limited().execute(ADD_BIG, atomic=True), True),
    ("script loop of adds", lambda son, ml: limited().execute(ADDS), True),
    ("script loop of adds, dry run", lambda son, ml: limited().dry_run(ADDS), True),
    ("script list", lambda son, ml: limited().execute(LIST), True),
    ("script text, atomic", lambda son, ml: kw.Graph(memory_limit=2 * LIMIT).execute(LONG_SCRIPT, atomic=True), True),
    ("query", lambda son, ml: limited().execute(HOLD_SOME), False),
]


def outcome(call):
    try:
        call()
    except kw.KnotwardenError as e:
        # The figure reached moves by a few bytes from run to run.
        return "stopped", re.sub(r"reached \d+", "reached N", str(e).splitlines()[0])
    return "passed", None


@pytest.mark.parametrize("what,call,stops", ROADS, ids=[r[0] for r in ROADS])
def test_a_budget_measures_alike_with_the_total_read_as_zero(kw, files, what, call, stops):
    son, ml = files
    counted = outcome(lambda: call(son, ml))
    assert (counted[0] == "stopped") == stops, counted
    shift = -(1 << 50)
    kw._testing.shift_allocation_total(shift)
    try:
        zero = outcome(lambda: call(son, ml))
    finally:
        kw._testing.shift_allocation_total(-shift)
    assert zero == counted
