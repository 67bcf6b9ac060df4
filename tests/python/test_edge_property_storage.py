"""Edge and vertex properties through every state of their storage (no
property, one, a property removed and its room kept, several, many), from
Python on a graph loaded from a file: the order and the values after writes,
what rollback and dry runs leave, what a dry run reports as its changes, and
what saving, loading and exporting keep."""

import pytest

import knotwarden as kw

# Every edge and vertex as Python gets it (a dict of its id, label, ends and
# properties, in the graph's order), and the keys of each in the element's
# own order, which the dicts do not show.
LISTING = ("[g.e().to_list(), g.v().to_list(), g.e().map(__.properties().key().fold()).to_list(),"
           " g.v().map(__.properties().key().fold()).to_list()]")


def by_id(listing):
    """Each element's properties and key order by its id, labels left out:
    what a format that keeps neither the edge order nor a missing label
    must still give back."""
    edges, vertices, edge_keys, vertex_keys = listing
    return [{x["id"]: ({k: v for k, v in x.items() if k != "label"}, keys) for x, keys in zip(xs, ks)}
            for xs, ks in ((edges, edge_keys), (vertices, vertex_keys))]


def listing(graph):
    return graph.execute(LISTING)


# Each write moves some element from one state of its storage to another.
WRITES = [
    # a weight replaced in place, of another type
    'g.e("e1").property("weight", "heavy").iterate()',
    # the only property removed (its room kept), then another put in its place
    'g.e("e1").properties("weight").drop().iterate(); g.e("e1").property("w2", 7).iterate()',
    # a one-property edge grown to several, and one of several removed from the front
    'g.e("e2").property("a", 1).property("b", 2).iterate(); g.e("e3").properties("x").drop().iterate()',
    # an edge without properties given many, past the point where a map indexes its keys
    'for i in 0..20 { g.e("e0").property("k" + i, i).iterate(); }',
    # edges removed and added, with and without properties
    'g.e("e2").drop().iterate(); g.add_e("link").from(__.v("b")).to(__.v("a")).property(T.id, "n1")'
    '.property("weight", 0.125).iterate(); g.add_e("link").from(__.v("a")).to(__.v("c")).property(T.id, "n2").iterate()',
    # a vertex's single property removed and the vertex given others
    'g.v("c").properties("age").drop().iterate(); g.v("c").property("name", "c").property("age", 3).iterate()',
]

GRAPHML = """<?xml version="1.0" encoding="utf-8"?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns">
<key id="d0" for="node" attr.name="age" attr.type="long"/>
<key id="d1" for="edge" attr.name="weight" attr.type="double"/>
<key id="d2" for="edge" attr.name="x" attr.type="string"/>
<key id="d3" for="edge" attr.name="y" attr.type="string"/>
<graph edgedefault="directed">
<node id="a"><data key="d0">30</data></node>
<node id="b"><data key="d0">40</data></node>
<node id="c"><data key="d0">50</data></node>
<node id="d"/>
<edge id="e0" source="a" target="b"/>
<edge id="e1" source="a" target="c"><data key="d1">0.5</data></edge>
<edge id="e2" source="b" target="c"><data key="d1">0.25</data></edge>
<edge id="e3" source="c" target="d"><data key="d2">p</data><data key="d3">q</data><data key="d1">1.5</data></edge>
</graph>
</graphml>
"""


@pytest.fixture
def graph(tmp_path):
    path = tmp_path / "storage.graphml"
    path.write_text(GRAPHML, encoding="utf-8")
    return kw.Graph.from_graphml(str(path))


def test_the_loaded_graph_holds_the_file_s_properties(graph):
    edges, vertices, edge_keys, _ = graph.execute(LISTING)
    assert edge_keys == [[], ["weight"], ["weight"], ["x", "y", "weight"]]
    assert [{k: v for k, v in e.items() if k not in ("_from", "_to", "id", "label")} for e in edges] == [
        {}, {"weight": 0.5}, {"weight": 0.25}, {"x": "p", "y": "q", "weight": 1.5}]
    assert [v.get("age") for v in vertices] == [30, 40, 50, None]


@pytest.mark.parametrize("write", WRITES)
def test_writes_roll_back_and_dry_runs_leave_the_graph_as_it_was(graph, write):
    before = listing(graph)
    dry = graph.dry_run(write + "; " + LISTING)
    assert dry.result != before
    assert dry.changes["mutations"]
    assert listing(graph) == before
    with pytest.raises(kw.KnotwardenError, match="stop here"):
        graph.execute(write + '; g.inject(1).fail("stop here").iterate()', atomic=True)
    assert listing(graph) == before
    graph.execute(write, atomic=True)
    assert listing(graph) == dry.result


def test_all_writes_in_one_unit_then_rolled_back(graph):
    before = listing(graph)
    every = "; ".join(WRITES)
    dry = graph.dry_run(every + "; " + LISTING)
    with pytest.raises(kw.KnotwardenError, match="stop here"):
        graph.execute(every + '; g.inject(1).fail("stop here").iterate()', atomic=True)
    assert listing(graph) == before
    graph.execute(every)
    assert listing(graph) == dry.result


def test_saved_loaded_and_exported_graphs_keep_every_state(graph, tmp_path):
    graph.execute("; ".join(WRITES[:4]))
    # the weight removed and nothing put back: an edge with room and no property
    graph.execute('g.e("e1").properties("w2").drop().iterate()')
    after = listing(graph)
    snapshot = tmp_path / "g.kpack"
    graph.save(str(snapshot))
    assert listing(kw.Graph.load(str(snapshot))) == after
    exported = tmp_path / "g.graphson"
    graph.export_graphson(str(exported))
    # GraphSON gives an edge without a label the default one, and lists
    # edges by their vertices
    assert by_id(listing(kw.Graph.from_graphson(str(exported)))) == by_id(after)


def test_a_dry_run_reports_each_write_to_a_one_property_edge(graph):
    changes = graph.dry_run('g.e("e1").properties("weight").drop().iterate(); g.e("e1").property("w2", 7).iterate();'
                            ' g.e("e1").property("w2", 8).iterate()').changes["mutations"]
    edge = {"kind": "edge", "id": "e1"}
    assert changes == [
        {"op": "remove_property", "element": edge, "key": "weight", "before": 0.5},
        {"op": "set_property", "element": edge, "key": "w2", "after": 7},
        {"op": "set_property", "element": edge, "key": "w2", "before": 7, "after": 8},
    ]


# Edges loaded with one number each keep it in a denser form than a map;
# every reader must see them exactly as edges whose number was written
# after they were made (and so sit in a map of their own), whether GraphML
# or GraphSON brought them (GraphSON's edges wait as bare numbers).
NUMBERS_GRAPHML = """<?xml version="1.0" encoding="utf-8"?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns">
<key id="d0" for="edge" attr.name="weight" attr.type="double"/>
<key id="d1" for="edge" attr.name="hops" attr.type="long"/>
<graph edgedefault="directed">
<node id="a"/><node id="b"/><node id="c"/>
<edge id="e0" source="a" target="b"><data key="d0">0.5</data></edge>
<edge id="e1" source="b" target="c"><data key="d0">-0.0</data></edge>
<edge id="e2" source="a" target="c"><data key="d1">3</data></edge>
<edge id="e3" source="c" target="a"><data key="d0">1.0</data></edge>
<edge id="e4" source="c" target="b"/>
<edge id="e5" source="b" target="a"><data key="d1">-9007199254740993</data></edge>
</graph>
</graphml>
"""
NUMBERS_WRITTEN = ('g.e("e0").property("weight", 0.5).iterate(); g.e("e1").property("weight", -0.0).iterate();'
                   ' g.e("e2").property("hops", 3).iterate(); g.e("e3").property("weight", 1.0).iterate();'
                   ' g.e("e5").property("hops", -9007199254740993).iterate()')
NUMBER_READS = [
    'g.e().to_list()',
    'g.e().values("weight").to_list()',
    'g.e().values("hops").sum().next()',
    'g.e().values("weight").sum().next()',
    'g.e().properties().to_list()',
    'g.e().properties("weight").value().to_list()',
    'g.e().properties().key().to_list()',
    'g.e().value_map().to_list()',
    'g.e().element_map().to_list()',
    'g.e().has("weight", P.gt(0.25)).id().to_list()',
    'g.e().has("hops").id().to_list()',
    'g.e().has_not("weight").id().to_list()',
    'g.e().has_key("weight").id().to_list()',
    'g.e().properties().has_value(0.5).key().to_list()',
    'g.v("a").out_e().has("weight", 0.5).count().next()',
    'g.e().has("weight").math("_ * 2").by("weight").to_list()',
    'g.e().has("hops").format("%{hops} hops").to_list()',
    'g.e().properties().value().fold().to_list()',
    'g.e().order().by("weight").id().to_list()',
    'g.e().group().by("hops").by(T.id).to_list()',
    'g.e("e2").properties("hops").element().id().next()',
]


def through_graphson(graph, path):
    """The graph as its GraphSON export reads back."""
    graph.export_graphson(str(path))
    return kw.Graph.from_graphson(str(path))


@pytest.fixture(params=["graphml", "graphson"])
def number_graphs(tmp_path, request):
    loaded = tmp_path / "numbers.graphml"
    loaded.write_text(NUMBERS_GRAPHML, encoding="utf-8")
    bare = tmp_path / "bare.graphml"
    bare.write_text(NUMBERS_GRAPHML.replace('<data key="d0">', "<!--").replace('<data key="d1">', "<!--")
                    .replace("</data>", "-->"), encoding="utf-8")
    loaded, written = kw.Graph.from_graphml(str(loaded)), kw.Graph.from_graphml(str(bare))
    if request.param == "graphson":
        loaded = through_graphson(loaded, tmp_path / "numbers.json")
        written = through_graphson(written, tmp_path / "bare.json")
    written.execute(NUMBERS_WRITTEN)
    return loaded, written


def _plain(x):
    """The result with each float's sign and kind kept visible."""
    if isinstance(x, float):
        return ("float", repr(x))
    if isinstance(x, dict):
        return [(_plain(k), _plain(v)) for k, v in x.items()]
    if isinstance(x, (list, tuple)):
        return [_plain(v) for v in x]
    return x


@pytest.mark.parametrize("read", NUMBER_READS)
def test_loaded_numbers_read_as_written_ones(number_graphs, read):
    loaded, written = number_graphs
    assert _plain(loaded.execute(read)) == _plain(written.execute(read))


def test_loaded_numbers_through_every_change(number_graphs, tmp_path):
    loaded, written = number_graphs
    changes = [
        'g.e("e0").property("weight", 2).iterate()',          # another kind of number
        'g.e("e0").property("tag", "x").iterate()',           # a second key after the first
        'g.e("e1").properties("weight").drop().iterate()',    # the only property removed
        'g.e("e3").drop().iterate()',                         # the edge removed
        'g.e("e2").property("hops", "three").iterate()',      # a number replaced by a text
    ]
    for change in changes:
        for graph in (loaded, written):
            dry = graph.dry_run(change + "; " + LISTING)
            with pytest.raises(kw.KnotwardenError, match="stop here"):
                graph.execute(change + '; g.inject(1).fail("stop here").iterate()', atomic=True)
        assert _plain(loaded.dry_run(change + "; " + LISTING).result) == _plain(
            written.dry_run(change + "; " + LISTING).result)
        assert _plain(listing(loaded)) == _plain(listing(written))
    for graph in (loaded, written):
        graph.execute("; ".join(changes), atomic=True)
    assert _plain(listing(loaded)) == _plain(listing(written))
    saved = tmp_path / "numbers.kpack"
    loaded.save(str(saved))
    assert [sorted(x) for x in _plain(by_id(listing(kw.Graph.load(str(saved)))))] == [
        sorted(x) for x in _plain(by_id(listing(written)))]
    # (A snapshot keeps the edges by id; a GraphSON load added them by vertex.)
    written.save(str(tmp_path / "written.kpack"))
    assert _plain(listing(kw.Graph.load(str(saved)))) == _plain(listing(kw.Graph.load(str(tmp_path / "written.kpack"))))


@pytest.mark.parametrize("road", ["graphml with edge ids", "graphml without edge ids", "graphson"])
def test_loaded_numbers_take_less_room_than_maps(tmp_path, road):
    edges = 4000
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="d0" for="edge" attr.name="weight" attr.type="double"/>',
             '<graph edgedefault="directed">', '<node id="a"/>', '<node id="b"/>']
    ids = [f' id="e{i}"' if road == "graphml with edge ids" else "" for i in range(edges)]
    lines += [f'<edge{ids[i]} source="a" target="b"><data key="d0">{i / 8}</data></edge>' for i in range(edges)]
    lines += ["</graph>", "</graphml>"]
    path = tmp_path / "weights.graphml"
    path.write_text("\n".join(lines), encoding="utf-8")
    graph = kw.Graph.from_graphml(str(path))
    if road == "graphson":
        graph = through_graphson(graph, tmp_path / "weights.json")
    weights = graph.execute('g.e().values("weight").to_list()')
    # (GraphSON's export writes a vertex's edges newest first.)
    assert (sorted(weights) if road == "graphson" else weights) == [i / 8 for i in range(edges)]
    compact = graph.execute("g.memory_usage()")["property_bytes"]
    # a write moves each weight into a map of its edge's own
    graph.execute('g.e().property("weight", 1.5).iterate()')
    maps = graph.execute("g.memory_usage()")["property_bytes"]
    assert compact * 4 < maps
    assert graph.execute('g.e().values("weight").dedup().to_list()') == [1.5]
