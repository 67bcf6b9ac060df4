"""A group_count() of a key with a value per edge, on one thread and on
several, under script.max_operations: the threads read the cells and count
shares of the keys in tables of their own, which are not the group's work,
so around what one thread needs every thread count answers or refuses as
one thread does, at the same step with the same text, through `execute`,
`atomic=True` and `dry_run`."""

import pytest

import knotwarden as kw
from every_way import ROADS, edges_per_thread, seeded_graph


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    """700k edges among 2,000 vertices, each edge with a float key of its
    own (a few integers and a NaN among them), so that the group's keys
    cost over the million operations a limit always leaves; the threads'
    thresholds lowered."""
    g = seeded_graph(tmp_path_factory.mktemp("keyed") / "graph.graphml", 11, 2_000, 700_000,
                     edge_keys={"f": ("double", lambda rng, k: rng.random())})
    g.execute('g.e().limit(40).property("f", 3).iterate(); g.e().range(40, 50).property("f", x).iterate()',
              {"x": float("nan")})
    with edges_per_thread(64):
        yield g


@pytest.mark.parametrize("shape", ['v().out_e().group_count().by("f").iterate()',
                                   'v().in_e().values("f").group_count().iterate()'])
def test_an_operation_limit_stops_the_group_as_on_one_thread(keyed, shape):
    def outcome(limit, threads, road="plain"):
        keyed.set_limits(unlimited=True, max_operations=limit)
        try:
            return ("answer", ROADS[road](keyed, f'g.with("traversal.threads", {threads}).' + shape))
        except kw.KnotwardenError as e:
            return ("refused", str(e))
        finally:
            keyed.set_limits(unlimited=True)

    # What one thread needs, within a quarter of a percent.
    low, high = 1 << 20, 1 << 24
    assert outcome(low, 1)[0] == "refused" and outcome(high, 1)[0] == "answer"
    while high * 400 > low * 401:
        mid = (low + high) // 2
        if outcome(mid, 1)[0] == "answer":
            high = mid
        else:
            low = mid
    for limit in (low * 63 // 64, high * 65 // 64):
        for road in ROADS:
            expected = outcome(limit, 1, road)
            assert expected[0] == ("refused" if limit < low else "answer")
            for threads in (2, 8):
                assert outcome(limit, threads, road) == expected, (limit, threads, road)
