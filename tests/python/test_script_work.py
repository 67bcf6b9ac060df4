"""Scripts as users run them, in plain runs, atomic=True and dry_run: a
terminal that fails after subgraph() copied into a target graph leaves the
target as it was; schemas explored as graphs; long and copying scripts end
or are stopped by a limit that names its option."""

import pytest

import knotwarden as kw


def run(g, mode, script):
    if mode == "dry_run":
        return g.dry_run(script).result
    return g.execute(script, atomic=(mode == "atomic"))


MODES = ["plain", "atomic", "dry_run"]

# The edges of vertex 1 reach the target; the results are the vertices the
# traversal dropped, which cannot be handed out, so the terminal fails after
# the run has copied.
FAILING_AFTER_THE_COPY = """
let t = GraphSource.empty();
let failed = false;
try {{
  g.with_side_effect("sg", t).v("1").out_e().subgraph("sg").in_v().side_effect(__.drop()).{terminal};
}} catch (e) {{
  failed = true;
}}
[failed, t.v().count().next(), t.e().count().next(), g.v().count().next()]
"""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("terminal", ["to_list()", "next()", "to_table()", "execute().to_list()"])
def test_a_terminal_that_fails_after_subgraph_leaves_the_target_unchanged(mode, terminal):
    g = kw.Graph.tinkerpop_modern()
    failed, vertices, edges, host = run(g, mode, FAILING_AFTER_THE_COPY.format(terminal=terminal))
    assert (vertices, edges, host) == (0, 0, 6)
    # A failed rendering is a text of the script, not a throw.
    assert failed == (terminal != "to_table()")
    assert g.execute("g.v().count().next()") == 6


@pytest.mark.parametrize("mode", MODES)
def test_a_terminal_that_succeeds_keeps_the_target_copies(mode):
    g = kw.Graph.tinkerpop_modern()
    script = ('let t = GraphSource.empty(); '
              'g.with_side_effect("sg", t).v("1").out_e().subgraph("sg").to_list(); '
              '[t.v().count().next(), t.e().count().next()]')
    assert run(g, mode, script) == [4, 3]


@pytest.mark.parametrize("mode", MODES)
def test_a_schema_explored_as_a_graph(mode):
    g = kw.Graph.tinkerpop_modern()
    script = ('let s = g.infer_schema(); '
              '[s.to_graph().v().count().next(), s.subgraph("person").e().label().to_list(), '
              's.subgraph_labels(["software"]).v().id().to_list()]')
    assert run(g, mode, script) == [2, ["knows"], ["software"]]


def test_a_nest_copied_at_every_pass_runs_into_the_operation_limit():
    # Each pass copies the whole nest: 16000 passes copy 1.3e8 values, far
    # past the default 1e7 operations; a lower limit shows it sooner.
    g = kw.Graph()
    g.set_limits(max_operations=200_000)
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute("let x = []; for i in 0..16000 { x = [x]; } 1")
    assert "script.max_operations" in str(e.value)
    # Moved instead of copied, a nest builds as far as measuring it at each
    # pass against the data limits allows.
    assert g.execute("let x = []; for i in 0..1000 { x = [take(x)]; } 1") == 1


def test_long_scripts_and_many_closures_run():
    g = kw.Graph()
    assert g.execute("1;" * 200000 + "2") == 2
    assert g.execute("let a = []; for i in 0..20000 { a.push(|| i); } a.len()") == 20000
    assert g.execute("let v = 1; let a = []; for i in 0..20000 { a.push(|| v); } a.len()") == 20000
