"""A traversal a script returns runs after the script, and is charged as the
same traversal ended by to_list() inside it: both stop at
script.max_operations at the same work, or both answer, whichever way the
script runs (execute, atomic=True, query, dry_run) and however the traversal
is handed back (as the value, from a variable, inside an array)."""

import pytest

import knotwarden as kw

from every_way import runs, seeded_graph

VERTICES = 1000
OUT_DEGREE = 50
# The least room the operation limit gives a run's value work.
LEAST_ROOM = 2**20


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    # Each vertex's out-edges in a row, to targets drawn evenly.
    g = seeded_graph(tmp_path_factory.mktemp("charges") / "graph.graphml", 1105, VERTICES, VERTICES * OUT_DEGREE,
                     vertex_keys={"age": ("long", lambda rng, i: i % 70)}, vertex_id=lambda i: f"v{i}",
                     ends=lambda rng, n, k: (k // OUT_DEGREE, rng.randrange(n)))
    g.set_limits(max_operations=LEAST_ROOM)
    return g


# (traversal, whether its work passes the least room): two hops make
# 2.5 million walks when nothing merges them; merged, or one hop, they
# are at most 50,000 traversers.
TRAVERSALS = [
    ('g.v().out().out().values("age").fold()', True),
    ('g.v().out().out().id()', True),
    ('g.e().in_v().both_e().other_v().in().values("age").fold()', True),
    ('g.v().out().out().values("age").sum()', False),
    ('g.e().in_v().both_e().other_v().in().values("age").mean()', False),
    ('g.v().out().values("age").fold()', False),
]
HANDED_BACK = ["{t}", "let t = {t}; t", "[{t}]"]


def outcome(run, script):
    try:
        value = run(script)
    except kw.KnotwardenError as e:
        return "refused: " + str(e)
    return "answered" if value is not None else "none"


@pytest.mark.parametrize("traversal, refused", TRAVERSALS)
def test_a_returned_traversal_is_charged_as_its_to_list(graph, traversal, refused):
    for run in runs(graph):
        listed = outcome(run, traversal + ".to_list()")
        assert listed.startswith("refused") == refused, listed
        if refused:
            assert "max_operations" in listed, listed
        for form in HANDED_BACK:
            returned = outcome(run, form.format(t=traversal))
            assert returned.startswith("refused") == refused, (form, returned)
            if refused:
                assert "max_operations" in returned, (form, returned)
