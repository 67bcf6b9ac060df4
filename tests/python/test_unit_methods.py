"""The methods of g that work on its whole graph (schemas, figures, files)
inside whole-script units: every one that the registration lists answers
inside atomic=True and dry_run, and what it writes ends with the unit."""

import os

import pytest

import knotwarden as kw
from threads import in_thread

# The script arguments of each method, by name and arity. A method that the
# registration adds later and that has no row here fails the table test
# until it gets one: every such method must be shown to run inside a unit.
# `{tmp}` is a directory of the test's own.
ARGUMENTS = {
    ("statistics", 0): "",
    ("memory_usage", 0): "",
    ("get_schema", 0): "",
    ("infer_schema", 0): "",
    ("set_schema", 1): "g.infer_schema()",
    ("set_schema", 2): "g.infer_schema(), SchemaMode.open",
    ("validate_schema", 1): "g.infer_schema()",
    ("validate_schema", 2): "g.infer_schema(), SchemaMode.closed",
    ("validate_schema_patch", 1): '#{mode: "open"}',
    ("patch_schema", 1): '#{mode: "open"}',
    ("diff_schema", 1): "g.infer_schema()",
    ("export_graphml", 1): '"{tmp}/out.graphml"',
    ("export_graphson", 1): '"{tmp}/out.json"',
    ("export_snapshot", 1): '"{tmp}/out.kpack"',
    ("import_graphml", 1): '"{tmp}/in.graphml"',
    ("import_graphson", 1): '"{tmp}/in.json"',
    ("mark", 1): '"inside"',
}

# Methods whose answer inside a unit is a refusal, with its text: a mark
# would name a commit that may still roll back.
REFUSED_INSIDE_A_UNIT = {
    ("mark", 1): "a mark cannot be set while a unit (a traversal or a transaction) is open",
}

# Longer than any of these calls takes under the sanitizers; a call that
# waits for a lock its own run holds never ends.
TIME_OUT_SECONDS = 120


def registered_graph_methods():
    return [(name, arity) for name, arity in kw._testing.run(kw.Graph(), "graph_methods")]


def answered_in_time(call):
    return in_thread(call, TIME_OUT_SECONDS)


def files_to_import(tmp_path):
    # Two vertices of a label the modern graph does not have.
    source = kw.Graph()
    source.execute('g.add_v("city").property(T.id, "rome").iterate(); '
                   'g.add_v("city").property(T.id, "oslo").iterate()')
    source.export_graphml(str(tmp_path / "in.graphml"))
    source.export_graphson(str(tmp_path / "in.json"))


def test_every_registered_graph_method_has_a_row():
    registered = registered_graph_methods()
    assert registered, "the registration lists no graph methods"
    assert sorted(set(registered) - set(ARGUMENTS)) == []


@pytest.mark.parametrize("mode", ["atomic", "dry_run"])
def test_every_graph_method_answers_inside_a_whole_script_unit(tmp_path, mode):
    files_to_import(tmp_path)
    for name, arity in registered_graph_methods():
        g = kw.Graph.tinkerpop_modern()
        args = ARGUMENTS[(name, arity)].replace("{tmp}", str(tmp_path))
        script = f"let answer = g.{name}({args}); [answer, g.v().count().next()]"
        if mode == "atomic":
            run = lambda: g.execute(script, atomic=True)  # noqa: E731
        else:
            run = lambda: g.dry_run(script).result  # noqa: E731
        refusal = REFUSED_INSIDE_A_UNIT.get((name, arity))
        if refusal is not None:
            with pytest.raises(kw.KnotwardenError) as info:
                answered_in_time(run)
            assert refusal in str(info.value), (name, mode)
        else:
            assert answered_in_time(run) is not None, (name, arity, mode)
        # The other threads of the graph are not held up after the run.
        assert answered_in_time(lambda: g.execute("g.v().count().next()")) in (6, 8), (name, mode)


@pytest.mark.parametrize("kind", ["graphml", "graphson"])
def test_an_import_joins_the_unit_and_ends_with_it(tmp_path, kind):
    files_to_import(tmp_path)
    path = tmp_path / ("in.graphml" if kind == "graphml" else "in.json")
    imported = f'g.import_{kind}("{path}"); '
    count = 'g.v().has_label("city").count().next()'

    g = kw.Graph.tinkerpop_modern()
    # Seen inside the unit, undone by the dry run.
    assert g.dry_run(imported + count).result == 2
    assert g.execute(count) == 0
    # Undone when the unit fails after it.
    with pytest.raises(kw.KnotwardenError, match="stop here"):
        g.execute(imported + 'g.inject(1).fail("stop here").iterate()', atomic=True)
    assert g.execute(count) == 0
    # Kept when the unit commits.
    assert g.execute(imported + count, atomic=True) == 2
    assert g.execute(count) == 2


def test_a_schema_change_joins_the_unit_and_ends_with_it():
    g = kw.Graph.tinkerpop_modern()
    set_open = "g.set_schema(g.infer_schema(), SchemaMode.open); "
    assert g.dry_run(set_open + "g.get_schema().mode").result == "open"
    assert g.execute("g.get_schema()") is None
    with pytest.raises(kw.KnotwardenError, match="stop here"):
        g.execute(set_open + 'g.inject(1).fail("stop here").iterate()', atomic=True)
    assert g.execute("g.get_schema()") is None
    g.execute('g.patch_schema(#{mode: "open"})', atomic=True)
    assert g.execute("g.get_schema().mode") == "open"


def test_an_export_inside_a_unit_writes_what_the_unit_sees(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    out = tmp_path / "out.json"
    g.dry_run(f'g.add_v("city").iterate(); g.export_graphson("{out}")')
    assert kw.Graph.from_graphson(str(out)).execute("g.v().count().next()") == 7
    assert g.execute("g.v().count().next()") == 6


def test_a_failed_import_names_the_file_it_resolved_to_under_the_root(tmp_path):
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    for kind in ("graphml", "graphson"):
        with pytest.raises(kw.KnotwardenError) as raised:
            kw.Graph().execute(f'g.import_{kind}("missing.file")', policy=root)
        assert f"'{os.path.realpath(tmp_path)}/missing.file'" in str(raised.value), kind


@pytest.mark.parametrize("depth", [4096, 2_000_000])
def test_a_value_nested_a_million_levels_ends_with_the_depth_limit(depth):
    g = kw.Graph()
    levels = 1_000_000
    with pytest.raises(kw.KnotwardenError, match="traversal.max_value_depth"):
        g.execute(f'g.with("traversal.max_value_depth", {depth}).with("repeat.max_loops", {2 * levels})'
                  f'.inject(1).repeat(__.fold()).times({levels}).next()')
    # The worker lives on.
    assert g.execute("1 + 1") == 2
