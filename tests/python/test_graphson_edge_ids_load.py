"""GraphSON out-copies whose ids are texts wait and go into the graph in
stretches, their ids checked by the graph's id index: a repeat is dropped
(said in the import's warning where it differs from the first copy) and the
stretch goes on after it; its vertices go in in runs (under a memory budget,
runs that end where the budget measures). The graph, its orders and the
warning are those of adds made as each vertex and edge is read, the reader's
road that is the yardstick here, file by file, for loads with and without a
budget and for a script's import in an atomic unit and a dry run."""

import random
import warnings
import zlib

import pytest

import knotwarden as kw
from graph_file_shapes import graphson_edge_groups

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


def write(path, form, repeats, where, seed):
    """A file of VERTICES vertices and EDGES edges whose ids are spelt as
    `form`, with `repeats` (agreeing, differing or both) copies put in
    around `where` (a share of the file's edges)."""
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
        out[s].append((label, f'{{{id_member}"inV":"n{d}",{w}}}'))
        ins[d].append((label, f'{{{id_member}"outV":"n{s}",{w}}}'))

    for k in range(EDGES):
        put(ids[k], *ends[k], labels[k], k)
        for i, s, d, label, after in copies:
            if after == k:
                put(i, s, d, label, k)

    lines = []
    for v in range(VERTICES):
        line = f'{{"id":"n{v}","label":"person"'
        if out[v]:
            line += f',"outE":{{{graphson_edge_groups(out[v])}}}'
        if ins[v]:
            line += f',"inE":{{{graphson_edge_groups(ins[v])}}}'
        lines.append(line + "}\n")
    path.write_text("".join(lines))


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


CASES = [(form, repeats, where) for form in ["e", "long", "mixed"] for repeats in ["agreeing", "differing", "both"]
         for where in [0.02, 0.5, 0.999]] + [("wide", "both", 0.5)]


@pytest.mark.parametrize("form,repeats,where", CASES)
def test_text_edge_ids_load_as_each_added_when_read(tmp_path, small_scan_ahead, each_when_read, form, repeats,
                                                    where):
    path = tmp_path / "in.json"
    write(path, form, repeats, where, seed=zlib.crc32(f"{form} {repeats} {where}".encode()))
    want = outcome(lambda: each_when_read(lambda: kw.Graph.from_graphson(str(path))))
    said, state = want
    # An agreeing copy is the same edge again; each differing one is said.
    if repeats == "agreeing":
        assert not any("already used in the file" in s for s in said), said
    else:
        assert any("skipped edges with an id already used in the file: 3 " in s for s in said), said
    if form == "wide":
        assert sorted(map(str, state[1])) == sorted(edge_id(form, k) for k in range(EDGES))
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
