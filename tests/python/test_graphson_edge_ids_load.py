"""GraphSON out-copies whose ids are texts wait and go into the graph in
stretches, their ids checked by the graph's id index: a repeat is dropped
(said in the import's warning where it differs from the first copy) and the
stretch goes on after it; its vertices go in in runs (under a memory budget,
runs that end where the budget measures). The graph, its orders and the
warning are those of adds made as each vertex and edge is read, the reader's
road that is the yardstick here, file by file, for loads with and without a
budget and for a script's import in an atomic unit and a dry run."""

import os
import random
import warnings
import zlib

import pytest

import knotwarden as kw
from graph_file_shapes import graphson_person_lines

# Enough edges for stretches placed on several threads, and a file large
# enough for the reader's scan ahead (the fixture lowers its floor).
EDGES = 40_000
VERTICES = 4_000
BUDGET = 1 << 32


def edge_id(form, k):
    if form == "e":
        return f"e{k}"
    if form == "long":
        return f"urn:bench:edge:{k:012d}"
    if form == "wide":
        # Numbers past 32 bits beside the small numbers they would be if cut
        # to 32 bits: each names its own edge.
        return str(k) if k % 2 == 0 else str(2**32 + k - 1)
    # Plain numbers (placed by the reader's own table), texts and none.
    return [str(k), f"x{k}", None][k % 3]


def vertex_id(vids, v):
    """Vertices named by texts, or every other one by a plain number."""
    return f"n{v}" if vids == "texts" or v % 2 else str(v)


def write(path, form, repeats, where, seed, vids="texts"):
    """A file of VERTICES vertices (named as `vids` says) and EDGES edges
    whose ids are spelt as `form`, with `repeats` (agreeing, differing or
    both) copies put in around `where` (a share of the file's edges), and
    (but for the "wide" ids) now and then an edge to a vertex no line
    names."""
    rng = random.Random(seed)
    ends = [(rng.randrange(VERTICES), rng.randrange(VERTICES)) for _ in range(EDGES)]
    labels = ["knows" if k % 5 else "likes" for k in range(EDGES)]
    ids = [edge_id(form, k) for k in range(EDGES)]
    copies = []  # (id, out, in, label) of each extra out-copy
    at = int(EDGES * where)
    kinds = {"agreeing": ["same"], "differing": ["other"], "both": ["same", "other", "same"]}[repeats]
    for n, kind in enumerate(kinds * 3):
        first = max(0, at - 1 - 37 * n) if kind == "same" else max(0, at - 1 - 53 * n)
        while ids[first] is None:
            first += 1
        s, d = ends[first]
        if kind == "other":
            d = (d + 1) % VERTICES
        copies.append((ids[first], s, d, labels[first], at + n))
    out = [[] for _ in range(VERTICES)]
    ins = [[] for _ in range(VERTICES)]

    def put(i, s, d, label, k):
        id_member = "" if i is None else f'"id":"{i}",'
        w = f'"properties":{{"w":{{"@type":"g:Double","@value":{(k % 97) / 8}}}}}'
        out[s].append((label, f'{{{id_member}"inV":"{vertex_id(vids, d)}",{w}}}'))
        # Now and then an in-copy that names another out-vertex (said).
        s_in = (s + 1) % VERTICES if i is not None and k % 1013 == 7 else s
        ins[d].append((label, f'{{{id_member}"outV":"{vertex_id(vids, s_in)}",{w}}}'))

    for k in range(EDGES):
        put(ids[k], *ends[k], labels[k], k)
        if form != "wide" and k % 1009 == 500:
            # An edge more, to a vertex no line names, its id a text or a
            # number no other edge has.
            missing = f"m{k}" if k % 2 else str(EDGES + k)
            out[ends[k][0]].append((labels[k], f'{{"id":"{missing}","inV":"nowhere"}}'))
        for i, s, d, label, after in copies:
            if after == k:
                put(i, s, d, label, k)

    path.write_text(graphson_person_lines([vertex_id(vids, v) for v in range(VERTICES)], out, ins))


STATE = ("[g.v().id().to_list(), g.e().id().to_list(), g.e().label().to_list(), "
         "g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), g.e().value_map().to_list(), "
         "g.v().out_e().id().to_list(), g.v().in_e().id().to_list()]")


def outcome(load):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g = load()
    said = [str(w.message) for w in seen if w.category is UserWarning]
    g.set_limits(unlimited=True)
    return said, g.execute(STATE)


# The vertices' names turn through texts and a mix of numbers and texts,
# each meeting every id form and every place of the repeats.
CASES = [(form, repeats, where, ("texts", "mixed")[n % 2])
         for n, (form, repeats, where) in enumerate(
             [(form, repeats, where) for form in ["e", "long", "mixed"]
              for repeats in ["agreeing", "differing", "both"] for where in [0.02, 0.5, 0.999]])] + [
    ("wide", "both", 0.5, "texts"), ("wide", "both", 0.5, "mixed")]


@pytest.mark.parametrize("form,repeats,where,vids", CASES)
def test_text_edge_ids_load_as_each_added_when_read(tmp_path, small_scan_ahead, each_when_read, form, repeats,
                                                    where, vids):
    path = tmp_path / "in.json"
    seed = zlib.crc32(f"{form} {repeats} {where}".encode() + (b"" if vids == "texts" else b" mixed"))
    write(path, form, repeats, where, seed, vids)
    want = outcome(lambda: each_when_read(lambda: kw.Graph.from_graphson(str(path))))
    said, state = want
    # An agreeing copy is the same edge again; each differing one is said.
    if repeats == "agreeing":
        assert not any("already used in the file" in s for s in said), said
    else:
        assert any("skipped edges with an id already used in the file: 3 " in s for s in said), said
    if form == "wide":
        assert sorted(map(str, state[1])) == sorted(edge_id(form, k) for k in range(EDGES))
    else:
        assert any("skipped edges to a vertex that does not exist: " in s for s in said), said
        assert any("inE copy disagrees" in s for s in said), said
    for budget in ({}, {"memory_limit": BUDGET}):
        assert outcome(lambda: kw.Graph.from_graphson(str(path), **budget)) == want, budget
        assert outcome(lambda: (g := kw.Graph(**budget), g.import_graphson(str(path)))[0]) == want, budget

        imported = f'g.import_graphson("{path}"); '
        atomic = kw.Graph(**budget)
        atomic.set_limits(unlimited=True)
        atomic.execute(imported + "g.v().count().next()", atomic=True)
        assert atomic.execute(STATE) == state, budget

        dry = kw.Graph(**budget)
        dry.set_limits(unlimited=True)
        assert dry.dry_run(imported + "g.e().id().to_list()").result == state[1], budget
        assert dry.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]


def budget_outcome(load, to):
    """The graph a load gives, as our export writes it to `to` (the graph
    keeps its limit, which a script reading it all would pass), or the
    bytes its budget error says it reached."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            load().export_graphson(str(to))
    except kw.KnotwardenError as e:
        text = str(e)
        assert "exceeded by the GraphSON import" in text, text
        return "stopped", int(text.split("reached ")[1].split(")")[0])
    return "ok", to.read_text()


@pytest.mark.parametrize("form,vids", [("long", "mixed"), ("e", "texts")])
def test_budgets_around_the_need_stop_the_edges_as_each_add(tmp_path, small_scan_ahead, each_when_read, form,
                                                            vids):
    # On all the cores and on one: the least limit the file loads under
    # one by one there, found by halving; then limits under and over it:
    # the out-copies in chunks stop, or load the same graph, as the adds one
    # by one do on the same cores, and a stopped load reaches what they
    # reach but for the chunks' own room. (Counted from the thread's
    # allocations, these files reach their most at the edge pass's first
    # measure, with what the workers scanning ahead hold then: on one core
    # they hold more, for each road alike, so each road is held to the adds
    # one by one on the same cores. The C++ tests hold the chunks to the
    # same adds and texts at every measure.) The vertices measure in small
    # steps up to about 0.5-0.6 of the need, runs a few hundred KB under the
    # adds one by one, and the edge pass's first measure comes some MB after
    # their last: a limit between the two roads' last vertex measures would
    # stop one there and the other at the edges. So the limits under the
    # need lie well inside the vertices' steps, or well above them.
    path = tmp_path / "in.json"
    write(path, form, "both", 0.5, zlib.crc32(f"budget {form} {vids}".encode()), vids)
    out = tmp_path / "out.json"
    whole = each_when_read(lambda: budget_outcome(lambda: kw.Graph.from_graphson(str(path)), out))
    cores = os.sched_getaffinity(0)
    slack = 1 << 20

    def on(which, run):
        os.sched_setaffinity(0, which)
        try:
            return run()
        finally:
            os.sched_setaffinity(0, cores)

    for which in (cores, {min(cores)}):
        low, high = 1 << 20, 1 << 30
        while high - low > high // 64:
            mid = (low + high) // 2
            done = on(which, lambda: each_when_read(
                lambda: budget_outcome(lambda: kw.Graph.from_graphson(str(path), memory_limit=mid), out)))
            low, high = (low, mid) if done[0] == "ok" else (mid, high)
        assert low > 1 << 20
        for share in (0.3, 0.75, 0.9, 1.1, 2.0):
            limit = int(high * share)
            load = lambda: budget_outcome(lambda: kw.Graph.from_graphson(str(path), memory_limit=limit), out)
            one_by_one = on(which, lambda: each_when_read(load))
            got = on(which, load)
            if share < 1:
                assert one_by_one[0] == "stopped" and limit < one_by_one[1], (share, len(which), one_by_one)
                assert got[0] == "stopped" and limit < got[1] <= one_by_one[1] + slack, (share, len(which), got,
                                                                                         one_by_one)
            else:
                assert one_by_one == whole and got == whole, (share, len(which), got[0], one_by_one[0])
