"""The projection, selection and directed-move steps as Python callers meet
them: element maps and projections come back as dicts, a refusal names the
step as the script spelled it and carries the step's help, and a move by a
Direction reads the graph as the move it stands for."""

import re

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


# A by() a step cannot use fails the first traverser that reaches the step.
# With none reaching it, path() still fails (its refusal is checked before
# the run), and so do the barriers, which run on an empty input too; the
# other steps have nothing to report.
REFUSED_BY = [
    # (steps after the start, the refusal's text, fails with no traverser)
    ('path().by(Order.desc)', "`path()` cannot use its by() #1", True),
    ('simple_path().by(Order.desc)', "`simple_path()` cannot use its by() #1", True),
    ('cyclic_path().by(Order.desc)', "`cyclic_path()` cannot use its by() #1", True),
    ('group().by(T.label).by(Order.desc)', "`group()` cannot use its by() #2", True),
    ('group_count().by("name").by("age")', "`group_count()` cannot use its by() #2", True),
    ('order().by(["x"])', "`order()` cannot use its by() #1", True),
    ('dedup().by("name").by("age")', "`dedup()` cannot use its by() #2", True),
    ('sample(1).by("age").by("name")', "`sample()` cannot use its by() #2", True),
    ('tree().by(Order.desc)', "`tree()` cannot use its by() #1", True),
    ('tree("t").by(Order.desc)', "`tree()` cannot use its by() #1", True),
    ('project("a").by(Order.desc)', "`project()` cannot use its by() #1", False),
    ('value_map().by("name")', "`value_map()` cannot use its by() #1", False),
    ('format("%{name}").by(Order.asc)', "`format()` cannot use its by() #1", False),
    ('math("_").by(Order.desc)', "`math()` cannot use its by() #1", False),
    ('sack(Operator.sum).by("age").by("name")', "`sack()` cannot use its by() #2", False),
    ('aggregate("x").by("name").by("age")', "`aggregate()` cannot use its by() #2", False),
    ('store("x").by("name").by("age")', "`store()` cannot use its by() #2", False),
    ('group("s").by(T.label).by(Order.desc)', "`group()` cannot use its by() #2", False),
    ('group_count("s").by("name").by("age")', "`group_count()` cannot use its by() #2", False),
    ('order(Scope.local).by(["x"])', "`order()` cannot use its by() #1", False),
]


@pytest.mark.parametrize("steps, text, without_traverser", REFUSED_BY)
def test_a_refused_by_fails_when_its_step_says(steps, text, without_traverser):
    g = kw.Graph.tinkerpop_modern()
    runs = [lambda s: g.execute(s), lambda s: g.execute(s, atomic=True),
            lambda s: g.dry_run(s).result]
    for run in runs:
        for source in ['g', 'g.with("optimizer.disabled", ["all"])']:
            with pytest.raises(kw.KnotwardenError, match=re.escape(text)):
                run(f'{source}.with_sack(1).v("1").{steps}.to_list()')
            empty = f'{source}.with_sack(1).v().has_label("nobody").{steps}.to_list()'
            if without_traverser:
                with pytest.raises(kw.KnotwardenError, match=re.escape(text)):
                    run(empty)
            else:
                assert isinstance(run(empty), list)


def test_math_reports_a_refused_by_ahead_of_a_text_that_does_not_parse():
    g = kw.Graph.tinkerpop_modern()
    for start in ['v("1")', 'v().has_label("nobody")']:
        with pytest.raises(kw.KnotwardenError, match=r"`math\(\)` cannot use its by\(\) #1"):
            g.execute(f'g.{start}.math("1 +").by(Order.desc).to_list()')
    with pytest.raises(kw.KnotwardenError, match="math"):
        g.execute('g.v().has_label("nobody").math("1 +").to_list()')
