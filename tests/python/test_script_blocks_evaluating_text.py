"""Blocks whose value a script takes and that evaluate text, as users write
them, through every way a script runs (execute, atomic=True, query, dry_run):
the text declares a name the block reads and that is gone after it, shadows
an outer name only inside the block, assigns an outer one for good, and a
throw from the text is caught around the block; a failure inside a unit
leaves the graph as it was."""

import pytest

from every_way import assert_value_every_way, failure_messages

import knotwarden as kw

CASES = [
    ("let v = { eval(\"let t = 4\"); t + 1 }; [v, is_def_var(\"t\")]", [5, False]),
    ("let s = 1; let v = { eval(\"let s = 10\"); s + 1 }; [v, s]", [11, 1]),
    ("let s = 1; for i in 0..3 { s += { eval(\"s *= 2\"); s }; } s", 64),
    ("fn f(k) { let s = 0; for i in 0..k { s += { eval(\"let q = i * 10\"); q + i }; } s } f(4)", 66),
    ("let s = 0; for i in 0..4 { try { s += { eval(\"if i == 2 { throw i }\"); i }; } catch (e) { s += 100 * e; } } s",
     204),
    ("fn f() { let r = [1, { eval(\"let w = [7]; w.push(8)\"); w }]; r } f()", [1, [7, 8]]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_blocks_evaluating_text_give_their_values_in_every_way_a_script_runs(script, expected):
    assert_value_every_way(script, {}, expected)


@pytest.mark.parametrize("script,words", [
    ("let v = { eval(\"let = 1\"); 1 }; v", "syntax"),
    ("let v = { eval(\"throw \\\"from the text\\\"\"); 1 }; v", "from the text"),
    ("let v = { eval(\"let t = 1\"); t }; t", "variable not found: t"),
])
def test_a_failure_in_the_block_is_the_scripts_in_every_way_a_script_runs(script, words):
    for message in failure_messages(kw.Graph(), script, query=True):
        assert words in message.lower()


def test_a_failing_block_evaluating_text_inside_a_unit_leaves_the_graph_as_it_was():
    g = kw.Graph()
    g.execute('g.addV("x")')
    script = "g.addV(\"y\"); let s = 0; for i in 0..5 { s += { eval(\"if i == 3 { throw i }\"); i }; } s"
    with pytest.raises(kw.KnotwardenError):
        g.execute(script, atomic=True)
    assert g.execute("g.V().count()") == [1]
    assert g.dry_run("let s = 0; for i in 0..3 { s += { eval(\"s += i\"); s }; } s").result == 8
