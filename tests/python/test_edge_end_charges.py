"""What the ends of every edge cost: `e()` then `out_v()`, `in_v()` or
`both_v()`, a filter on the ends or none, then a count, a count of the
distinct ends or a sum of their values. With the optimizer on, the ends
merge at their vertices, so a run is charged for the vertices they reach,
not for a traverser per end: every shape answers under an operation limit
far below what a traverser per end costs where the module counts its
allocations (more than a million operations for the ends here), in a plain
run, a unit and a dry run; the answers are those computed here from the
edges."""

import pytest

import knotwarden as kw
from every_way import ROADS, seeded_graphml

VERTICES = 60
EDGES = 400_000
# Well below what a traverser per end costs, and well above what the
# vertices the ends reach cost.
LIMIT = 100_000
AGE_ABOVE = 20

ENDS = {"out_v()": lambda s, t: [s], "in_v()": lambda s, t: [t], "both_v()": lambda s, t: [s, t]}
FILTERS = {"": lambda age: True, f'.has("age", P.gt({AGE_ABOVE}))': lambda age: age > AGE_ABOVE}
TERMINALS = {
    "count()": len,
    "dedup().count()": lambda ends: len(set(ends)),
    'values("age").sum()': lambda ends: sum(v % 50 for v in ends),
}


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    """VERTICES vertices, each of age `id % 50`, and EDGES random edges
    among them (self-loops and repeats included)."""
    path = tmp_path_factory.mktemp("ends") / "ends.graphml"
    edges = seeded_graphml(path, 105, VERTICES, EDGES, vertex_keys={"age": ("int", lambda rng, v: v % 50)})
    return kw.Graph.from_graphml(str(path)), edges


def assert_under_the_limit(g, road, shape, expected):
    """The shape answers `expected` on `road` under LIMIT operations."""
    g.set_limits(max_operations=LIMIT)
    try:
        assert ROADS[road](g, f"g.{shape}") == expected
    finally:
        g.set_limits(max_operations=10_000_000)


def _shapes():
    for end in ENDS:
        for filt in FILTERS:
            for terminal in TERMINALS:
                yield f"e().{end}{filt}.{terminal}", (end, filt, terminal)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape,parts", list(_shapes()), ids=[s for s, _ in _shapes()])
def test_edge_ends_answer_under_a_limit_below_a_traverser_per_end(graph, road, shape, parts):
    g, edges = graph
    end, filt, terminal = parts
    ends = [v for s, t in edges for v in ENDS[end](s, t) if FILTERS[filt](v % 50)]
    assert_under_the_limit(g, road, shape, [TERMINALS[terminal](ends)])


# Where the merged ends hand on more than a number, they come in the order
# the run that makes a traverser per end gives: each vertex where its first
# end stands.
ORDERED = ['e().out_v().dedup().id().to_list()',
           f'e().both_v().has("age", P.gt({AGE_ABOVE})).dedup().limit(5).id().to_list()',
           'e().in_v().dedup().by("age").values("age").to_list()',
           f'e().both_v().has("age", P.lt({AGE_ABOVE})).values("age").limit(30).to_list()']


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", ORDERED)
def test_merged_edge_ends_keep_the_order_of_their_first_ends(graph, road, shape):
    g, edges = graph
    assert ROADS[road](g, f"g.{shape}") == ROADS[road](g, f'g.with("optimizer.disabled", ["all"]).{shape}')
    if shape.startswith("e().out_v().dedup()"):
        assert g.execute(f"g.{shape}") == [str(v) for v in dict.fromkeys(s for s, _ in edges)]


# One move from the vertices into a count: the walkers stand at the start
# vertices, so a run is charged for them, not for a traverser per edge (and
# through edges another per end). Each answer is computed here from the
# edges.
STARTS = {"v()": lambda v: True, f'v().has("age", P.lt({AGE_ABOVE}))': lambda v: v % 50 < AGE_ABOVE}
MOVES = {
    "out()": lambda s, t: [(s, t)],
    "in()": lambda s, t: [(t, s)],
    "both()": lambda s, t: [(s, t), (t, s)],
    "out_e().in_v()": lambda s, t: [(s, t)],
    "in_e().out_v()": lambda s, t: [(t, s)],
}


def _moves_into_counts():
    for start in STARTS:
        for move in MOVES:
            for filt in FILTERS:
                yield f"{start}.{move}{filt}.count()", (start, move, filt)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape,parts", list(_moves_into_counts()), ids=[s for s, _ in _moves_into_counts()])
def test_one_move_into_a_count_answers_under_a_limit_below_a_traverser_per_edge(graph, road, shape, parts):
    g, edges = graph
    start, move, filt = parts
    expected = [sum(1 for s, t in edges for a, b in MOVES[move](s, t) if STARTS[start](a) and FILTERS[filt](b % 50))]
    assert_under_the_limit(g, road, shape, expected)
