"""A whole graph as data, for tests that compare two graphs element by
element (a store against the graph it should hold, a graph before and
after a change that must leave it as it was).

`elements(g)` answers the vertices and the edges in id order, each a dict
of its id, labels (an edge's label), ends and properties as value_map
gives them. They are read in one run as one flat list per field and zipped
here: a projection runs its child traversals once per element, which on a
graph of thousands of elements costs half as much again under the
sanitizers."""

VERTEX_FIELDS = ("id", "labels", "props")
EDGE_FIELDS = ("id", "label", "out", "in", "props")
_VERTEX_READS = ("id()", "labels()", "value_map()")
_EDGE_READS = ("id()", "label()", "out_v().id()", "in_v().id()", "value_map()")
_QUERY = "[" + ", ".join(
    [f"g.v().order().by(T.id).{read}.to_list()" for read in _VERTEX_READS]
    + [f"g.e().order().by(T.id).{read}.to_list()" for read in _EDGE_READS]) + "]"


def elements(g):
    lists = g.execute(_QUERY)
    vertex_lists, edge_lists = lists[:len(_VERTEX_READS)], lists[len(_VERTEX_READS):]
    vertices = [dict(zip(VERTEX_FIELDS, row, strict=True)) for row in zip(*vertex_lists, strict=True)]
    edges = [dict(zip(EDGE_FIELDS, row, strict=True)) for row in zip(*edge_lists, strict=True)]
    return vertices, edges
