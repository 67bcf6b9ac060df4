"""GraphML files shared with NetworkX, both ways: files NetworkX writes
(directed and undirected, simple and multi-graphs, every attribute type it
writes) load with their ids, ends, values and value types; files we write
read back in NetworkX with the same; and a graph that goes through NetworkX
and back is the graph it was. Also the GraphML rules such files lean on:
`boolean` and `bool` keys, keys without attr.type, and edge ids given
twice."""

import functools
import io
import math
import random
import re

import networkx as nx
import pytest

import knotwarden as kw

GRAPH_CLASSES = {
    "graph": nx.Graph,
    "digraph": nx.DiGraph,
    "multigraph": nx.MultiGraph,
    "multidigraph": nx.MultiDiGraph,
}


def _value(rng, kind, empty=True):
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([0, -1, 7, 2**40, -(2**62), rng.randrange(-1000, 1000)])
    if kind == "float":
        return rng.choice([0.5, -2.25, 1e-7, 3.0, 1e300, rng.uniform(-1e6, 1e6)])
    return rng.choice(["" if empty else "-", "plain", "  spaced  ", "<&'\"> marks", "ünïcode ✓", "tab\there"])


KINDS = ["bool", "int", "float", "str"]


def networkx_graph(cls, seed, nodes=12, edges=40):
    """A graph of `cls` whose nodes and edges carry each attribute type
    (some missing on some elements); multigraphs get parallel edges, so
    their keys 0, 1, ... come again for many pairs."""
    rng = random.Random(seed)
    g = cls()
    g.graph["name"] = "from networkx"  # a graph-level key: read as nothing
    for n in range(nodes):
        attrs = {f"n_{k}": _value(rng, k) for k in KINDS if rng.random() < 0.8}
        g.add_node(n, **attrs)
    for _ in range(edges):
        u, v = rng.randrange(nodes), rng.randrange(nodes)
        attrs = {f"e_{k}": _value(rng, k) for k in KINDS if rng.random() < 0.8}
        g.add_edge(u, v, **attrs)
        if g.is_multigraph() and rng.random() < 0.5:
            g.add_edge(u, v, **attrs)
    return g


def _same(a, b):
    """Values equal with their Python types (a bool is not the int 1)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


def _same_props(a, b):
    return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)


def kw_contents(g):
    """Every vertex (by id) and edge (in the graph's order) with its values.
    Read as one flat list per field and zipped here: a projection runs its
    child traversals once per element, which for the large files below took
    twice as long under the sanitizers."""
    vertex_ids, vertex_props = g.execute(
        "[g.v().order().by(T.id).id().to_list(), g.v().order().by(T.id).value_map().to_list()]")
    vertices = [{"id": i, "p": p} for i, p in zip(vertex_ids, vertex_props, strict=True)]
    edge_ids, outs, ins, edge_props = g.execute(
        "[g.e().id().to_list(), g.e().out_v().id().to_list(), g.e().in_v().id().to_list(),"
        " g.e().value_map().to_list()]")
    edges = [{"id": i, "out": o, "in": n, "p": p} for i, o, n, p in zip(edge_ids, outs, ins, edge_props, strict=True)]
    for element in vertices + edges:
        element["p"] = _unwrap(element["p"])
    return vertices, edges


def _typed(props):
    """A sortable text of a property map that tells the value types apart."""
    return repr(sorted((k, type(v).__name__, v) for k, v in props.items()))


def _unwrap(props):
    # value_map gives vertex properties as lists of one value.
    return {k: v[0] if isinstance(v, list) and len(v) == 1 else v for k, v in props.items()}


def load_both_ways(path):
    """The graph from_graphml gives and its contents, after checking that an
    import into a live graph gives the same: the contents read for that
    check are the ones the caller checks next, not read again."""
    fresh = kw.Graph.from_graphml(str(path))
    live = kw.Graph()
    live.import_graphml(str(path))
    contents = kw_contents(fresh)
    assert kw_contents(live) == contents
    return fresh, contents


@pytest.mark.parametrize("name", list(GRAPH_CLASSES))
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_files_networkx_writes_load_as_written(tmp_path, name, seed):
    src = networkx_graph(GRAPH_CLASSES[name], seed)
    path = tmp_path / f"{name}.graphml"
    nx.write_graphml(src, str(path))
    _, (vertices, edges) = load_both_ways(path)
    assert sorted(v["id"] for v in vertices) == sorted(str(n) for n in src.nodes)
    for v in vertices:
        assert _same_props(_unwrap(v["p"]), src.nodes[int(v["id"])]), v
    # Every edge as the file gives it, from source to target, with its
    # values; a multigraph's keys come again between other ends, and those
    # edges draw ids of their own.
    want = sorted((str(u), str(v), _typed(d)) for u, v, d in src.edges(data=True))
    assert sorted((e["out"], e["in"], _typed(_unwrap(e["p"]))) for e in edges) == want
    assert len({e["id"] for e in edges}) == len(edges)
    # Each attribute kept its type.
    for e in edges:
        p = _unwrap(e["p"])
        for k, t in (("e_bool", bool), ("e_int", int), ("e_float", float), ("e_str", str)):
            if k in p:
                assert type(p[k]) is t


def kw_graph(seed, multi):
    """A graph with labels and properties of each type NetworkX reads, made
    by a script; with `multi`, parallel edges. No empty texts: NetworkX
    reads an empty `data` element as no value."""
    rng = random.Random(seed)
    g = kw.Graph()
    lines = []
    pairs = set()
    for n in range(10):
        props = "".join(
            f'.property("v_{k}", {_script(_value(rng, k, empty=False))})' for k in KINDS if rng.random() < 0.8
        )
        lines.append(f'g.add_v("{rng.choice(["person", "place"])}").property(T.id, "n{n}"){props}.iterate();')
    for i in range(30):
        u, v = rng.randrange(10), rng.randrange(10)
        if not multi and (u, v) in pairs:
            continue
        pairs.add((u, v))
        props = "".join(
            f'.property("w_{k}", {_script(_value(rng, k, empty=False))})' for k in KINDS if rng.random() < 0.8
        )
        copies = 2 if multi and rng.random() < 0.4 else 1
        for c in range(copies):
            lines.append(
                f'g.add_e("{rng.choice(["knows", "likes"])}").from(__.v("n{u}")).to(__.v("n{v}"))'
                f'.property(T.id, "{i * 2 + c}"){props}.iterate();'
            )
    g.execute("\n".join(lines))
    return g


def _script(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return f"{v:.6f}"
    if isinstance(v, int):
        return str(v)
    return '"' + v.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t") + '"'


@pytest.mark.parametrize("multi", [False, True])
@pytest.mark.parametrize("seed", [1, 2])
def test_files_we_write_read_in_networkx_and_come_back(tmp_path, multi, seed):
    g = kw_graph(seed, multi)
    path = tmp_path / "ours.graphml"
    g.export_graphml(str(path))
    assert 'attr.type="boolean"' in path.read_text() or "_bool" not in path.read_text()
    read = nx.read_graphml(str(path))
    assert read.is_directed() and read.is_multigraph() == multi
    vertices, edges = kw_contents(g)
    assert sorted(read.nodes) == sorted(v["id"] for v in vertices)
    labels = g.execute('g.v().project("id", "l").by(T.id).by(T.label).to_list()')
    for v in vertices:
        want = dict(_unwrap(v["p"]))
        want["labelV"] = next(x["l"] for x in labels if x["id"] == v["id"])
        assert _same_props(read.nodes[v["id"]], want), v
    edge_labels = {x["id"]: x["l"] for x in g.execute('g.e().project("id", "l").by(T.id).by(T.label).to_list()')}
    if multi:
        got = {(u, v, str(k)): d for u, v, k, d in read.edges(keys=True, data=True)}
        for e in edges:
            want = dict(e["p"], labelE=edge_labels[e["id"]])
            assert _same_props(got[(e["out"], e["in"], e["id"])], want), e
    else:
        got = {(u, v): d for u, v, d in read.edges(data=True)}
        for e in edges:
            want = dict(e["p"], labelE=edge_labels[e["id"]], id=e["id"])
            assert _same_props(got[(e["out"], e["in"])], want), e
    # Written again by NetworkX, the file loads as the graph it came from.
    again = tmp_path / "again.graphml"
    nx.write_graphml(read, str(again))
    back, (back_vertices, back_edges) = load_both_ways(again)
    assert back_vertices == vertices
    labelled = "g.v().order().by(T.id).label().to_list()"
    assert back.execute(labelled) == g.execute(labelled)
    assert sorted(back.execute("g.e().label().to_list()")) == sorted(edge_labels.values())
    if multi:
        # Its keys were our ids, and are again.
        assert sorted(back_edges, key=lambda e: e["id"]) == sorted(edges, key=lambda e: e["id"])
    else:
        # A simple graph keeps an edge's id as its attribute "id".
        want = sorted((e["out"], e["in"], _typed(dict(e["p"], id=e["id"]))) for e in edges)
        assert sorted((e["out"], e["in"], _typed(e["p"])) for e in back_edges) == want


KEYS_FILE = """<?xml version='1.0' encoding='utf-8'?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns">
<key id="b1" for="node" attr.name="flag" attr.type="boolean"/>
<key id="b2" for="node" attr.name="old" attr.type="bool"/>
<key id="s" for="node" attr.name="note"/>
<graph edgedefault="undirected">
<node id="1"><data key="b1">true</data><data key="b2">0</data><data key="s">0012</data></node>
<node id="2"><data key="b1">False</data><data key="s"></data></node>
</graph></graphml>"""


def test_boolean_and_untyped_keys(tmp_path):
    path = tmp_path / "keys.graphml"
    path.write_text(KEYS_FILE)
    g, _ = load_both_ways(path)
    assert g.execute('g.v("1").value_map().next()') == {"flag": [True], "old": [False], "note": ["0012"]}
    assert g.execute('g.v("2").value_map().next()') == {"flag": [False], "note": [""]}
    path.write_text(KEYS_FILE.replace('attr.type="boolean"', 'attr.type="Boolean"'))
    with pytest.raises(kw.KnotwardenError, match=r"Invalid attribute 'attr.type' value 'Boolean' for key 'b1'"):
        kw.Graph.from_graphml(str(path))


DUPLICATE_ID = """<graphml><graph>
<node id="a"/><node id="b"/><node id="c"/>
<edge id="{first}" source="a" target="b"/>
<edge id="{second}" source="{s}" target="{t}"/>
</graph></graphml>"""


@pytest.mark.parametrize(
    "first, second, ends, refused",
    [
        ("x", "x", ("b", "c"), True),  # another edge's id, between other ends
        ("x", "x", ("a", "b"), True),
        ("e1", "e1", ("c", "a"), True),
        ("01", "01", ("b", "c"), True),  # not a plain number: an id, not a key
        ("0", "0", ("a", "b"), True),  # a key twice between the same ends
        ("0", "0", ("b", "c"), False),  # a multigraph's key between other ends
        ("x", "y", ("b", "c"), False),
    ],
)
def test_an_edge_id_given_twice(tmp_path, first, second, ends, refused):
    path = tmp_path / "dup.graphml"
    path.write_text(DUPLICATE_ID.format(first=first, second=second, s=ends[0], t=ends[1]))
    live = kw.Graph()
    live.execute('g.add_v("keep").iterate()')
    if refused:
        message = f"Edge with ID '{second}' already exists in the graph"
        with pytest.raises(kw.KnotwardenError, match=message):
            kw.Graph.from_graphml(str(path))
        with pytest.raises(kw.KnotwardenError, match=message):
            live.import_graphml(str(path))
        with pytest.raises(kw.KnotwardenError, match=message):
            live.execute(f'g.import_graphml("{path}")', atomic=True)
        assert live.execute("[g.v().count().next(), g.e().count().next()]") == [1, 0]
    else:
        for g in (kw.Graph.from_graphml(str(path)), live):
            if g is live:
                live.import_graphml(str(path))
            assert g.execute("g.e().count().next()") == 2
            assert g.execute(f'g.e("{first}").out_v().id().next()') == "a"


def test_a_file_large_enough_for_the_workers_loads_as_networkx_wrote_it(tmp_path, small_scan_ahead):
    # From a size on (16 MiB, lowered here by small_scan_ahead), worker
    # threads scan a file ahead of the reader and type its values, and most
    # edges go in from what they found: the graph must still be the one
    # NetworkX wrote, edges with a weight and without one alike, in the
    # file's order; our export of it must read back as the same graph, which
    # exports the same file again. (Files past the default size, and
    # imports of them in atomic units and dry runs: test_graph_files.py.)
    rng = random.Random(5)
    src = nx.DiGraph()
    nodes = 4_000
    letters = "abcdefghijklmnopqrstuvwxyz"
    for n in range(nodes):
        attrs = {"age": rng.randrange(90)} if rng.random() < 0.9 else {}
        if rng.random() < 0.9:
            attrs["name"] = "".join(rng.choices(letters, k=200))
        src.add_node(n, **attrs)
    for _ in range(10_000):
        u, v = rng.randrange(nodes), rng.randrange(nodes)
        src.add_edge(u, v, **({"weight": rng.uniform(-1e6, 1e6)} if rng.random() < 0.8 else {}))
    path = tmp_path / "large.graphml"
    nx.write_graphml(src, str(path))
    assert path.stat().st_size > small_scan_ahead
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    vertices, edges = kw_contents(g)
    assert [v["id"] for v in vertices] == sorted(str(n) for n in src.nodes)
    assert all(_same_props(v["p"], src.nodes[int(v["id"])]) for v in vertices)
    assert [(e["out"], e["in"], _typed(e["p"])) for e in edges] == [
        (str(u), str(v), _typed(d)) for u, v, d in src.edges(data=True)]

    again, twice = tmp_path / "again.graphml", tmp_path / "twice.graphml"
    g.export_graphml(str(again))
    assert again.stat().st_size > small_scan_ahead
    back = kw.Graph.from_graphml(str(again))
    back.export_graphml(str(twice))
    assert twice.read_bytes() == again.read_bytes()


@pytest.mark.parametrize("cls, shape", [(nx.DiGraph, "one number"), (nx.DiGraph, "no data"),
                                        (nx.MultiDiGraph, "mixed")])
def test_many_edges_load_as_networkx_wrote_them_in_units_and_dry_runs_too(tmp_path, cls, shape):
    # Enough edges without an id (or with a multigraph's keys) that the
    # graph puts them in on several threads: the graph is still the one
    # NetworkX wrote, from from_graphml, from an import in an atomic run
    # and in a dry run, which leaves the graph as it was.
    rng = random.Random(f"{cls.__name__} {shape}")
    src = cls()
    nodes = 2_000
    for n in range(nodes):
        src.add_node(n, **({"age": rng.randrange(90)} if rng.random() < 0.9 else {}))

    def edge_data():
        if shape == "no data":
            return {}
        if shape == "one number":
            return {"weight": rng.uniform(-1e6, 1e6)} if rng.random() < 0.5 else {"hops": rng.randrange(-50, 50)}
        pick = rng.randrange(5)
        return [{}, {"weight": rng.random()}, {"name": rng.choice(["a", "b c", ""])},
                {"weight": rng.random(), "name": "w"}, {"hops": rng.randrange(9)}][pick]

    for _ in range(70_000):
        src.add_edge(rng.randrange(nodes), rng.randrange(nodes), **edge_data())
    path = tmp_path / "many.graphml"
    nx.write_graphml(src, str(path))
    want = [(str(u), str(v), _typed(d)) for u, v, d in src.edges(data=True)]

    def check(g):
        vertices, edges = kw_contents(g)
        assert [v["id"] for v in vertices] == sorted(str(n) for n in src.nodes)
        assert all(_same_props(v["p"], src.nodes[int(v["id"])]) for v in vertices)
        got = [(e["out"], e["in"], _typed(e["p"])) for e in edges]
        if src.is_multigraph():
            got, expected = sorted(got), sorted(want)
        else:
            expected = want
        assert got == expected
        assert len({e["id"] for e in edges}) == len(edges)

    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    check(g)
    imported = f'g.import_graphml("{path}"); [g.v().count().next(), g.e().count().next()]'
    live = kw.Graph()
    live.set_limits(unlimited=True)
    dry = live.dry_run(imported)
    assert dry.result == [nodes, len(want)]
    assert sum(m["op"] == "add_edge" for m in dry.changes["mutations"]) == len(want)
    assert live.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]
    assert live.execute(imported, atomic=True) == [nodes, len(want)]
    check(live)


def _many_vertices_id(ids, n):
    if ids == "numbers":
        return n
    if ids == "texts" or n % 3 == 0:
        return f"v{n}"
    return n


@functools.cache
def _many_vertices_file(ids):
    """A graph of many vertices whose ids are of one kind, and the file
    NetworkX writes for it: made once per kind for every case that loads it
    (as it is, and with a repeat put in)."""
    rng = random.Random(ids)
    src = nx.DiGraph()
    nodes = 30_000
    for n in range(nodes):
        attrs = {"age": rng.randrange(90)} if rng.random() < 0.8 else {}
        if rng.random() < 0.2:
            attrs["labelV"] = rng.choice(["person", "place::person"])
        src.add_node(_many_vertices_id(ids, n), **attrs)
    for _ in range(3_000):
        src.add_edge(_many_vertices_id(ids, rng.randrange(nodes)), _many_vertices_id(ids, rng.randrange(nodes)))
    out = io.BytesIO()
    nx.write_graphml(src, out)
    return src, out.getvalue()


@pytest.mark.parametrize("ids", ["numbers", "texts", "mixed"])
@pytest.mark.parametrize("repeat", [None, "early", "late"])
def test_many_vertices_load_as_networkx_wrote_them_and_a_repeat_is_refused(tmp_path, ids, repeat):
    # Enough vertices that the graph puts them in together on several
    # threads: ids that are numbers, that are not, and both; labels from
    # NetworkX's `labelV`; then the same file with one node repeated near
    # its start or its end, which every road refuses as a one-by-one load
    # does (the vertices after the repeat wait with it), leaving a live
    # graph as it was in an atomic run and in a dry run.
    src, written = _many_vertices_file(ids)
    nodes = src.number_of_nodes()
    node_id = functools.partial(_many_vertices_id, ids)
    rng = random.Random(f"{ids} {repeat}")
    path = tmp_path / "vertices.graphml"
    path.write_bytes(written)
    counts = "[g.v().count().next(), g.e().count().next()]"
    if repeat is None:
        g = kw.Graph.from_graphml(str(path))
        g.set_limits(unlimited=True)
        vertices, edges = kw_contents(g)
        assert sorted(v["id"] for v in vertices) == sorted(str(n) for n in src.nodes)
        by_id = {str(n): n for n in src.nodes}
        for v in vertices:
            want = {k: x for k, x in src.nodes[by_id[v["id"]]].items() if k != "labelV"}
            assert _same_props(v["p"], want)
        for label in ("person", "place"):
            assert g.execute(f'g.v().has_label("{label}").count().next()') == sum(
                label in d.get("labelV", "").split("::") for _, d in src.nodes(data=True))
        assert sorted((e["out"], e["in"]) for e in edges) == sorted((str(u), str(v)) for u, v in src.edges)
        live = kw.Graph()
        live.set_limits(unlimited=True)
        imported = f'g.import_graphml("{path}"); {counts}'
        assert live.dry_run(imported).result == [nodes, src.number_of_edges()]
        assert live.execute(counts) == [0, 0]
        assert live.execute(imported, atomic=True) == [nodes, src.number_of_edges()]
        return
    text = path.read_text()
    at = nodes // 10 if repeat == "early" else nodes - 5
    again = node_id(rng.randrange(at))
    mark = f'<node id="{node_id(at)}"'
    assert text.count(mark) == 1
    path.write_text(text.replace(mark, f'<node id="{again}" />\n    {mark}'))
    message = f"Vertex with ID '{again}' already exists in the graph"
    with pytest.raises(kw.KnotwardenError, match=message):
        kw.Graph.from_graphml(str(path))
    keep = tmp_path / "keep.graphml"
    keep.write_text('<graphml><graph><node id="keep"/></graph></graphml>')
    live = kw.Graph.from_graphml(str(keep))
    for run in ({"atomic": True}, {}):
        with pytest.raises(kw.KnotwardenError, match=message):
            live.execute(f'g.import_graphml("{path}")', **run)
    with pytest.raises(kw.KnotwardenError, match=message):
        live.dry_run(f'g.import_graphml("{path}")')
    assert live.execute(counts) == [1, 0]


@functools.cache
def _weighted_file_for_the_workers():
    """A DiGraph whose file NetworkX writes past the size where workers scan
    ahead (lowered by small_scan_ahead), and the ends of edges with one
    number go in from runs looked up on several threads; made once for every
    case that puts a fault in it."""
    rng = random.Random(88)
    src = nx.DiGraph()
    nodes = 3_000
    for n in range(nodes):
        src.add_node(n, age=rng.randrange(90), name="".join(rng.choices("abcdef", k=300)))
    for _ in range(30_000):
        src.add_edge(rng.randrange(nodes), rng.randrange(nodes), weight=rng.random())
    out = io.BytesIO()
    nx.write_graphml(src, out)
    return src, out.getvalue().decode()


@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_an_edge_to_no_vertex_in_a_file_for_the_workers_is_the_first_refused(tmp_path, small_scan_ahead, where):
    # An edge whose end no vertex has, early, in the middle or at the end of
    # the edges, with another such edge after it: every road (from_graphml,
    # an import in an atomic run and in a dry run) refuses the first, by its
    # id, and a live graph stays as it was.
    src, text = _weighted_file_for_the_workers()
    assert len(text) > small_scan_ahead
    pieces = text.split("<edge ")
    edges = len(pieces) - 1
    at = {"first": 1, "middle": edges // 2, "last": edges}[where]
    missing, later = str(src.number_of_nodes() + 12), str(src.number_of_nodes() + 40)
    pieces[at] = re.sub(r'target="\d+"', f'target="{missing}"', pieces[at], count=1)
    if at + 3 <= edges:
        pieces[at + 3] = re.sub(r'source="\d+"', f'source="{later}"', pieces[at + 3], count=1)
    path = tmp_path / "faulty.graphml"
    path.write_text("<edge ".join(pieces))
    message = f"Vertex with ID '{missing}' was not found in the graph"
    with pytest.raises(kw.KnotwardenError, match=message):
        kw.Graph.from_graphml(str(path))
    keep = tmp_path / "keep.graphml"
    keep.write_text('<graphml><graph><node id="keep"/></graph></graphml>')
    live = kw.Graph.from_graphml(str(keep))
    for run in ({"atomic": True}, {}):
        with pytest.raises(kw.KnotwardenError, match=message):
            live.execute(f'g.import_graphml("{path}")', **run)
    with pytest.raises(kw.KnotwardenError, match=message):
        live.dry_run(f'g.import_graphml("{path}")')
    assert live.execute("[g.v().count().next(), g.e().count().next()]") == [1, 0]


def test_a_file_of_many_vertex_runs_loads_and_the_graph_takes_writes_after_it(tmp_path):
    # More vertices than the reader puts in at once, so the vertex tables
    # grow several times while the file loads and may keep room to spare
    # after it: the graph is the one NetworkX wrote, and writes after the
    # load (added vertices and edges, a drop, a unit that fails and one
    # only tried) come out as in any other graph.
    rng = random.Random(140)
    src = nx.DiGraph()
    nodes = 140_000
    for n in range(nodes):
        src.add_node(n, **({"age": rng.randrange(90)} if n % 4 else {}))
    for _ in range(2_000):
        src.add_edge(rng.randrange(nodes), rng.randrange(nodes))
    path = tmp_path / "runs.graphml"
    nx.write_graphml(src, str(path))
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    ages = g.execute('[g.v().order().by(T.id).id().to_list(), g.v().order().by(T.id).values("age").to_list()]')
    assert ages[0] == sorted(str(n) for n in src.nodes)
    assert ages[1] == [src.nodes[int(i)]["age"] for i in ages[0] if "age" in src.nodes[int(i)]]
    counts = "[g.v().count().next(), g.e().count().next()]"
    write = ('for i in 0..300 { g.add_v("later").property(T.id, `later${i}`).property("age", i).iterate(); }'
             ' g.v("later7").drop().iterate();'
             ' g.v("0").add_e("e").to(__.v("later8")).iterate(); ')
    assert g.dry_run(write + counts).result == [nodes + 299, src.number_of_edges() + 1]
    assert g.execute(counts) == [nodes, src.number_of_edges()]
    with pytest.raises(kw.KnotwardenError, match="already exists"):
        g.execute(write + 'g.add_v("x").property(T.id, "later9").iterate()', atomic=True)
    assert g.execute(counts) == [nodes, src.number_of_edges()]
    assert g.execute(write + counts, atomic=True) == [nodes + 299, src.number_of_edges() + 1]
    assert g.execute('g.v().has_label("later").values("age").sum().next()') == sum(range(300)) - 7
    assert g.execute('g.v("later8").in().id().to_list()') == ["0"]
    assert g.execute('g.v().has("age", P.gt(88)).count().next()') == sum(
        d.get("age") == 89 for _, d in src.nodes(data=True)) + sum(1 for i in range(300) if i > 88 and i != 7)
