"""What a traversal that passes `traversal.max_traversers` reports: the
records of the batch that the failing step left (not their bulks, not the
path positions the run holds), at the first step whose batch passes the
limit, on every road a run may take: the optimizer on and off, a run pulled
for a limit, one under a sack, inside a unit and as a dry run."""

import re

import pytest

import knotwarden as kw
from every_way import RUN_WAYS

LIMIT = 50
WIDE = LIMIT + 1  # what a step of the table makes from one traverser
ALL = 1 + WIDE + 2 + 4 + 6 + 9  # the vertices of the fixture


def _star():
    """A hub with WIDE leaves and WIDE properties, and a chain that merges:
    2 tops to 4 mids to 6 leaves (48 walkers, 6 once merged), each of those
    to 9 sinks."""
    g = kw.Graph()
    props = "".join(f'.property("p{i}", {i})' for i in range(WIDE))
    g.execute(f'g.add_v("hub").property(T.id, "h"){props}.iterate(); '
              'for i in 0..n { g.add_v("leaf").property(T.id, "l" + i).property("k", i).iterate(); '
              'g.v("h").add_e("e").to(__.v("l" + i)).iterate(); } 1', {"n": WIDE})
    layers = [("t", 2), ("m", 4), ("c", 6), ("s", 9)]
    for name, size in layers:
        g.execute('for i in 0..n { g.add_v(l).property(T.id, l + i).iterate(); } 1', {"n": size, "l": name})
    for (a, na), (b, nb) in zip(layers, layers[1:]):
        g.execute('for i in 0..na { for j in 0..nb { g.v(a + i).add_e("f").to(__.v(b + j)).iterate(); } } 1',
                  {"a": a, "b": b, "na": na, "nb": nb})
    return g


# The traversal, the step that fails, and the records its batch holds on
# the roads that merge at the optimizer's barriers (first) and on those
# that do not (second); then the roads on which the frontier merges the
# walkers at each move, which stay under the limit there and answer.
FRONTIER = {"plain", "unoptimized", "atomic", "dry_run"}
CASES = [
    ('v("h").out()', "out()", WIDE, WIDE),
    ('v("h").both()', "both()", WIDE, WIDE),
    ('v("h").out_e()', "out_e()", WIDE, WIDE),
    ('v("h").out().values("k")', "out()", WIDE, WIDE),
    ('v("h").out().path()', "out()", WIDE, WIDE),
    ('v("h").as("a").out().select("a")', "out()", WIDE, WIDE),
    ('v("h").out().simple_path()', "out()", WIDE, WIDE),
    ('v("h").flat_map(__.out())', "out()", WIDE, WIDE),
    ('v("h").local(__.out())', "out()", WIDE, WIDE),
    ('v("h").union(__.out(), __.in())', "out()", WIDE, WIDE),
    ('v("h").repeat(__.out()).times(1)', "out()", WIDE, WIDE),
    ('v("h").properties()', "properties()", WIDE, WIDE),
    ('v("h").value_map().unfold()', "unfold()", WIDE, WIDE),
    ('v("h").out().fold().unfold()', "out()", WIDE, WIDE),
    ('inject(LIST).unfold()', "unfold()", WIDE, WIDE),
    ('inject(1).constant(LIST).unfold().map(__.identity())', "unfold()", WIDE, WIDE),
    # Unoptimized, v() lists every vertex before the label is tested.
    ('v().has_label("leaf")', "v()", WIDE, ALL),
    ('v().has_label("leaf").path()', "v()", WIDE, ALL),
    ('v().has_label("leaf").map(__.values("k")).path()', "v()", WIDE, ALL),
    # Bulked walkers: where the optimizer merges them (a dedup() follows),
    # 6 records of bulk 8 make 54 records, not 432; the frontier holds the
    # 9 sinks they reach, and so does a pulled run, which takes each vertex
    # once before the dedup().
    ('v("t0", "t1").out().out().out().dedup()', "out()", 54, 432, FRONTIER | {"pulled"}),
    ('v("t0", "t1").out().out().out()', "out()", 432, 432),
    ('v("t0", "t1").out().out().out().path()', "out()", 432, 432),
]

ROADS = ["plain", "unoptimized", "sack", "pulled", "atomic", "dry_run"]


@pytest.fixture(scope="module")
def star():
    return _star()


def _script(road, traversal, limited=True):
    source = f'g.with("traversal.max_traversers", {LIMIT})' if limited else "g"
    if road == "unoptimized":
        source += '.with("optimizer.disabled", ["all"])'
    if road == "sack":
        source = 'g.with_sack(0).with("traversal.max_traversers", %d)' % LIMIT if limited else "g.with_sack(0)"
    script = f"{source}.{traversal}"
    script += ".limit(100000).to_list()" if road == "pulled" else ".to_list()"
    return script.replace("LIST", str(list(range(WIDE))))


def _run(g, road, script):
    # The roads that change the script run plainly.
    return RUN_WAYS.get(road, RUN_WAYS["plain"])(g, script, {})


def _failure(g, road, traversal):
    with pytest.raises(kw.KnotwardenError) as caught:
        _run(g, road, _script(road, traversal))
    return str(caught.value)


def _last_step(traversal):
    """The text of the last step of `traversal`, its arguments included."""
    depth = 0
    for at in range(len(traversal) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(traversal[at], 0)
        if traversal[at] == "." and depth == 0:
            return traversal[at + 1:]
    return traversal


# A pulled run's groups never pass the limit, so where the answers it
# gathers for the limit pass it the failure names its last step: these are
# the traversals whose pulled run fails there rather than at `failing` (a
# loop's body, pulled a group at a time, too).
PULLED_FAILS_AT_THE_LAST_STEP = {'v("h").out().values("k")', "v().out_e().in_v()", 'v("h").out().path()',
                                 'v("h").as("a").out().select("a")', 'v().has_label("leaf").path()',
                                 'v("t0", "t1").out().out().out().path()', 'v("h").repeat(__.out()).times(1)'}


def _assert_failing_step(road, traversal, failing, text):
    """The step the failure names: `failing`, or the last step of the
    pulled runs named above."""
    step = re.search(r"Step #[\d.]+ '([^']*)' execution failed", text)
    assert step, text
    named = step.group(1)
    if road == "pulled" and traversal in PULLED_FAILS_AT_THE_LAST_STEP:
        # A loop's modulators are shown with its step.
        assert named == _last_step(traversal) or traversal.endswith("." + named), text
    else:
        assert named.startswith(failing), text


def _answers_as_without_the_limit(g, road, traversal):
    got = _run(g, road, _script(road, traversal))
    assert got == _run(g, road, _script(road, traversal, limited=False))
    assert got


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("traversal, failing, merged, unmerged, answers",
                         [c if len(c) == 5 else (*c, set()) for c in CASES])
def test_the_limit_reports_the_batch_of_the_step_that_passed_it(star, road, traversal, failing, merged, unmerged,
                                                                  answers):
    if road in answers:
        _answers_as_without_the_limit(star, road, traversal)
        return
    text = _failure(star, road, traversal)
    head = re.search(r"'traversal\.max_traversers' exceeded \(limit (\d+), reached (\d+)\)", text)
    assert head, text
    assert int(head.group(1)) == LIMIT
    reached = int(head.group(2))
    _assert_failing_step(road, traversal, failing, text)
    expected = unmerged if road == "unoptimized" else merged
    if road == "pulled":
        # A pulled run stops at the first group that passes the limit.
        assert LIMIT < reached <= expected, text
    else:
        assert reached == expected, text


@pytest.fixture(scope="module")
def ring():
    """RING vertices (under the limit), each with two edges on: a whole v()
    feeds the first move, as the frontier machine takes it."""
    g = kw.Graph()
    g.execute('for i in 0..n { g.add_v("r").property(T.id, "r" + i).iterate(); } '
              'for i in 0..n { for d in 1..3 { g.v("r" + i).add_e("e").to(__.v("r" + ((i + d) % n))).iterate(); } } 1',
              {"n": RING})
    return g


RING = LIMIT - 10
RING_CASES = [
    ("v().out()", "out()", 2 * RING),
    # One move into a dedup() holds the RING vertices it reaches, on the
    # frontier and in a pulled run.
    ("v().out().dedup()", "out()", 2 * RING, FRONTIER | {"pulled"}),
    # The frontier holds a walker at each of the RING vertices in() reaches.
    ("v().in().out().count()", "in()", 2 * RING, FRONTIER | {"pulled"}),
    ("v().both()", "both()", 4 * RING),
    ("v().out_e().in_v()", "out_e()", 2 * RING),
    ("v().out_e().has_label(\"e\").in_v().dedup()", "out_e()", 2 * RING, {"pulled"}),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("traversal, failing, records, answers", [c if len(c) == 4 else (*c, set()) for c in RING_CASES])
def test_the_limit_reports_the_first_move_of_a_whole_start(ring, road, traversal, failing, records, answers):
    if road in answers:
        _answers_as_without_the_limit(ring, road, traversal)
        return
    text = _failure(ring, road, traversal)
    head = re.search(r"'traversal\.max_traversers' exceeded \(limit (\d+), reached (\d+)\)", text)
    assert head, text
    _assert_failing_step(road, traversal, failing, text)
    if road == "pulled":
        assert LIMIT < int(head.group(2)) <= records, text
    else:
        assert int(head.group(2)) == records, text


@pytest.mark.parametrize("road", ROADS)
def test_paths_under_the_limit_pass(star, road):
    # A batch at the limit passes, whatever the paths it carries hold.
    g = kw.Graph()
    g.execute("for i in 0..n { g.add_v(\"x\").property(\"k\", i).iterate(); } 1", {"n": LIMIT})
    for traversal, answer in [
        ("v().path().count()", LIMIT),
        ("v().map(__.values(\"k\")).path().count()", LIMIT),
        ("v().as(\"a\").values(\"k\").as(\"b\").select(\"a\", \"b\").count()", LIMIT),
        ("v().limit(25).out().path().count()", 0),
        ("inject(1).repeat(__.constant(1)).times(3 * n).path().count()", 1),
    ]:
        source = f'g.with("traversal.max_traversers", {LIMIT})'
        if road == "unoptimized":
            source += '.with("optimizer.disabled", ["all"])'
        if road == "sack":
            source = 'g.with_sack(0).with("traversal.max_traversers", %d)' % LIMIT
        if road == "pulled":
            traversal = traversal.replace(".count()", ".limit(100000).count()")
        script = f"{source}.{traversal}.next()"
        params = {"n": LIMIT}
        if road == "atomic":
            got = g.execute(script, params, atomic=True)
        elif road == "dry_run":
            got = g.dry_run(script, params).result
        else:
            got = g.execute(script, params)
        assert got == answer, script
