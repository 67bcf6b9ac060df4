"""The projection, selection and directed-move steps as Python callers meet
them: element maps and projections come back as dicts, a refusal names the
step as the script spelled it and carries the step's help, and a move by a
Direction reads the graph as the move it stands for."""

import pytest

import knotwarden as kw


def test_projections_come_back_as_python_values():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute('g.v("1").element_map("name").next()') == {"id": "1", "label": "person", "name": "marko"}
    assert g.execute('g.v("1").value_map(true, "age").next()') == {"id": "1", "label": "person", "age": [29]}
    assert g.execute('g.v("1").project("n", "d").by("name").by(__.both().count()).next()') == {"n": "marko", "d": 3}
    assert g.execute('g.v("1").as("a").out("created").as("b").select(Pop.first, "a", "b").by("name").next()') == {
        "a": "marko", "b": "lop"}


def test_a_move_by_direction_is_the_move_it_names():
    g = kw.Graph.tinkerpop_modern()
    for by_direction, plain in [
        ('g.v("1").to(Direction.OUT, "knows")', 'g.v("1").out("knows")'),
        ('g.v("1").to_e(Direction.BOTH)', 'g.v("1").both_e()'),
        ('g.e("0").toV(Direction.IN)', 'g.e("0").in_v()'),
    ]:
        assert g.execute(by_direction + ".id().to_list()") == g.execute(plain + ".id().to_list()")


@pytest.mark.parametrize("script, text, help_start", [
    ('g.v().valueMap("name", true)',
     "Argument mismatch for step 'valueMap': expected property keys as strings, optionally preceded by a boolean, "
     "got a boolean (`true`) that is not the first argument",
     "value_map() takes property keys as strings"),
    ('g.v().value_map("name", 1)',
     "Argument mismatch for step 'value_map': expected property keys as strings, optionally preceded by a boolean, "
     "got a value of type int64 (`1`)",
     "value_map() takes property keys as strings"),
    ('g.v().select("a", Pop.all)',
     "got a Pop in position 2 (Pop must be the first argument)",
     "select() reads step labels"),
    ('g.v().glob_path("*", #{edges: true})',
     "got the reserved key `edges`, which is not implemented yet",
     "glob_path(pattern, #{...}) accepts the options"),
])
def test_a_refusal_names_the_step_and_helps(script, text, help_start):
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute(script)
    assert text in str(e.value)
    assert e.value.help.startswith(help_start)


def test_to_without_a_direction_finds_no_function():
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute('g.v().toE("knows", "created")')
    assert "Function not found: toE (string, string)" in str(e.value)
