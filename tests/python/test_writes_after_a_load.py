"""A load leaves its tables with room past their last records, and gives
that room's pages back to the system while keeping the room. The graph the
load leaves must be, element for element, the file's, and the writes after
it (a vertex, an edge, a property, a label, and enough edges to reach into
the room given back) must land and read as on any graph, in each way a
script writes: plainly, in a unit, and as a dry run, which keeps none. The
memory estimate is of the room kept: a write after the load costs its own
records, not a table's regrowth."""

import random

import pytest

import knotwarden as kw
from every_way import ROADS
from graph_dump import elements

# Enough vertices and edges that the vertex and edge tables are each
# mapped from the system (more than 2 MiB), not taken from the heap.
VERTICES = 30_000
EDGES = 60_000
ADDED_EDGES = 1_500


def graph_data(seed=105):
    rng = random.Random(seed)
    vertices = {f"n{i}": {"id": f"n{i}", "labels": [rng.choice(("person", "software"))],
                          "props": {"age": [rng.randrange(90)]}} for i in range(VERTICES)}
    edges = {}
    for k in range(EDGES):
        edges[f"e{k}"] = {"id": f"e{k}", "label": rng.choice(("knows", "created")),
                          "out": f"n{rng.randrange(VERTICES)}", "in": f"n{rng.randrange(VERTICES)}",
                          "props": {"weight": [rng.randrange(1 << 20) / 1024]}}
    return vertices, edges


def write_graphml(path, vertices, edges):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="labelV" for="node" attr.name="labelV" attr.type="string"/>',
             '<key id="age" for="node" attr.name="age" attr.type="int"/>',
             '<key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>',
             '<key id="weight" for="edge" attr.name="weight" attr.type="double"/>',
             '<graph id="G" edgedefault="directed">']
    for v in vertices.values():
        lines.append(f'<node id="{v["id"]}"><data key="labelV">{v["labels"][0]}</data>'
                     f'<data key="age">{v["props"]["age"][0]}</data></node>')
    for e in edges.values():
        lines.append(f'<edge id="{e["id"]}" source="{e["out"]}" target="{e["in"]}"><data key="labelE">{e["label"]}'
                     f'</data><data key="weight">{e["props"]["weight"][0]!r}</data></edge>')
    lines += ["</graph>", "</graphml>"]
    path.write_text("\n".join(lines))


@pytest.fixture(scope="module")
def loaded_file(tmp_path_factory):
    vertices, edges = graph_data()
    path = tmp_path_factory.mktemp("load") / "graph.graphml"
    write_graphml(path, vertices, edges)
    return path, vertices, edges


def sorted_elements(vertices, edges):
    return ([vertices[k] for k in sorted(vertices)], [edges[k] for k in sorted(edges)])


# The vertices whose records and adjacency sit last in their tables, next
# to the room given back, and the one the writes add.
WATCHED = (f"n{VERTICES - 1}", f"n{VERTICES - 2}", "n0", "added")


def neighbours(g):
    """Each watched vertex's ends out and in, newest edge first."""
    return {v: (g.execute(f'g.v("{v}").out().id().to_list()'), g.execute(f'g.v("{v}").in().id().to_list()'))
            for v in WATCHED}


def expected_neighbours(vertices, edges):
    ends = {v: ([], []) for v in WATCHED if v in vertices}
    for e in edges.values():
        if e["out"] in ends:
            ends[e["out"]][0].append(e["in"])
        if e["in"] in ends:
            ends[e["in"]][1].append(e["out"])
    return {v: (outs[::-1], ins[::-1]) for v, (outs, ins) in ((v, ends.get(v, ([], []))) for v in WATCHED)}


WRITES = (
    'g.add_v("fresh").property(T.id, "added").property("age", 7).iterate();'
    f' g.add_e("knows").from(__.v("added")).to(__.v("n{VERTICES - 1}")).property(T.id, "e-added")'
    '.property("weight", 0.5).iterate();'
    f' g.e("e{EDGES - 1}").property("weight", 2.5).iterate();'
    f' g.v("n{VERTICES - 1}").add_label("admin").iterate();'
    f' for i in 0..{ADDED_EDGES} {{ g.add_e("link").from(__.v("n" + i)).to(__.v("added"))'
    '.property(T.id, "f" + i).property("weight", i * 0.25).iterate(); }'
)


def written(vertices, edges):
    """The model after WRITES."""
    vertices = {k: dict(v) for k, v in vertices.items()}
    edges = {k: dict(e) for k, e in edges.items()}
    vertices["added"] = {"id": "added", "labels": ["fresh"], "props": {"age": [7]}}
    edges["e-added"] = {"id": "e-added", "label": "knows", "out": "added", "in": f"n{VERTICES - 1}",
                        "props": {"weight": [0.5]}}
    edges[f"e{EDGES - 1}"]["props"] = {"weight": [2.5]}
    last = vertices[f"n{VERTICES - 1}"]
    last["labels"] = last["labels"] + ["admin"]
    for i in range(ADDED_EDGES):
        edges[f"f{i}"] = {"id": f"f{i}", "label": "link", "out": f"n{i}", "in": "added",
                          "props": {"weight": [i * 0.25]}}
    return vertices, edges


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_the_loaded_graph_reads_as_its_file_and_takes_writes(loaded_file, road):
    path, vertices, edges = loaded_file
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)  # the dumps are lists of every element
    assert elements(g) == sorted_elements(vertices, edges)
    assert neighbours(g) == expected_neighbours(vertices, edges)
    loaded_bytes = g.execute("g.memory_usage()")["total_bytes"]

    road(g, WRITES)
    after = (vertices, edges) if road is ROADS["dry_run"] else written(vertices, edges)
    assert elements(g) == sorted_elements(*after)
    assert neighbours(g) == expected_neighbours(*after)
    # Regrowing the edge or vertex table would add megabytes; the added
    # records with their ids, ends and maps come to a few hundred KiB.
    assert g.execute("g.memory_usage()")["total_bytes"] - loaded_bytes < 2 << 20

    # The graph goes on taking writes and reading them back after that.
    g.execute(f'g.add_e("late").from(__.v("n1")).to(__.v("n{VERTICES - 1}")).property(T.id, "late").iterate()')
    assert g.execute('g.e("late").out_v().id().next()') == "n1"
    assert g.execute(f'g.v("n{VERTICES - 1}").in_e("late").count().next()') == 1
