"""Where a GraphML file puts its nodes and edges. An edge finds its ends only
among the nodes the file has finished before it: nodes first, or nodes and
edges interleaved with every edge after both its ends, load the graph of the
nodes-first file (ids, labels, properties, each vertex's edges in the file's
order); an edge that comes before a node it names is refused, naming the
first end it misses (its source before its target), through every road that
reads a file, and the graph is left as it was. The files are built from one
small graph in every order, with and without edge ids, typed and untyped
keys, plain, inside a unit, as a dry run and under a memory limit."""

import pytest

import knotwarden as kw

VERTICES = 7
# Loops, parallel edges, and ends that come late in the node list.
ENDS = [(0, 1), (1, 2), (6, 0), (2, 2), (0, 1), (5, 3), (3, 6), (4, 4), (1, 5), (6, 6), (2, 4)]

STATE = ("[g.v().id().to_list(), g.v().label().to_list(), g.v().value_map().to_list(), g.e().id().to_list(), "
         "g.e().label().to_list(), g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), "
         "g.e().value_map().to_list(), g.v().out_e().id().to_list(), g.v().in_e().id().to_list(), "
         "g.v().out().id().to_list(), g.v().in().id().to_list()]")
# Edges drawn an id by the graph are told apart by their weights here.
ORDERED = ("[g.v().id().to_list(), g.v().label().to_list(), g.v().value_map().to_list(), "
           "g.e().label().to_list(), g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), "
           "g.e().values(\"w\").to_list(), g.v().out_e().values(\"w\").to_list(), "
           "g.v().in_e().values(\"w\").to_list(), g.v().out().id().to_list(), g.v().in().id().to_list()]")


def keys(typed):
    t = (lambda name: f' attr.type="{name}"') if typed else (lambda name: "")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
            f'<key id="lv" for="node" attr.name="labelV"{t("string")}/>\n'
            f'<key id="age" for="node" attr.name="age"{t("int")}/>\n'
            f'<key id="le" for="edge" attr.name="labelE"{t("string")}/>\n'
            f'<key id="w" for="edge" attr.name="w"{t("double")}/>\n<graph edgedefault="directed">\n')


def node(i):
    return f'<node id="v{i}"><data key="lv">{("person", "place")[i % 2]}</data><data key="age">{20 + i}</data></node>\n'


def edge(k, with_ids):
    s, t = ENDS[k]
    eid = f' id="e{k}"' if with_ids else ""
    return (f'<edge{eid} source="v{s}" target="v{t}"><data key="le">{("knows", "near")[k % 2]}</data>'
            f'<data key="w">{k}.5</data></edge>\n')


def interleaved():
    """Each edge as early as it may come: after both its ends and after the
    edge before it, so that the edges keep their order."""
    out, placed, last = [], 0, 0
    for k, (s, t) in enumerate(ENDS):
        need = max(s, t) + 1
        while placed < need:
            out.append(("node", placed))
            placed += 1
        out.append(("edge", k))
        last = k
    assert last == len(ENDS) - 1
    return out + [("node", i) for i in range(placed, VERTICES)]


def node_moved_after(k):
    """Nodes first, but for the target of edge `k`, which comes right after
    that edge: the edges before it load, edge k is refused on its target."""
    late = ENDS[k][1]
    nodes = [("node", i) for i in range(VERTICES) if i != late]
    edges = [("edge", j) for j in range(len(ENDS))]
    return nodes + edges[:k + 1] + [("node", late)] + edges[k + 1:]


NODES_FIRST = [("node", i) for i in range(VERTICES)] + [("edge", k) for k in range(len(ENDS))]
# (order, the id an edge misses first, or None where the file loads)
ORDERS = {
    "nodes first": (NODES_FIRST, None),
    "interleaved": (interleaved(), None),
    "edges first": ([("edge", k) for k in range(len(ENDS))] + [("node", i) for i in range(VERTICES)], "v0"),
    # The first edge's source comes after it, its target before.
    "a source after its edge": ([("node", i) for i in range(1, VERTICES)] + [("edge", 0), ("node", 0)]
                                + [("edge", k) for k in range(1, len(ENDS))], "v0"),
    # Edge 5 (v5 -> v3) is the first to name v3, which comes after it.
    "a target after its edge": (node_moved_after(5), "v3"),
    "the last node after the last edge": (node_moved_after(len(ENDS) - 1), "v4"),
}
assert node_moved_after(5).index(("edge", 5)) < node_moved_after(5).index(("node", 3))
assert [x for x in interleaved() if x[0] == "node"] == [x for x in NODES_FIRST if x[0] == "node"]


def document(order, with_ids, typed, padded=False):
    """The file; `padded` puts blank lines before the elements, past the
    window the reader keeps, so that the scan workers take the elements."""
    body = "".join(node(i) if kind == "node" else edge(i, with_ids) for kind, i in order)
    return keys(typed) + (" \n" * (160 << 10) if padded else "") + body + "</graph>\n</graphml>\n"


def outcome(read, state):
    try:
        g = read()
    except kw.KnotwardenError as e:
        return ("error", str(e).splitlines()[0])
    g.set_limits(unlimited=True)
    return ("ok", g.execute(state))


# A live graph the imports go into, with edges of its own (the file's edges
# with ids then go in one by one as read): none of its ids is an end the
# file's edges may take, and a refused import leaves it as it was.
LIVE = ('g.add_v("mine").property(T.id, "x").add_v("mine").property(T.id, "y")'
        '.add_e("own").from(__.v("x")).to(__.v("y")).property(T.id, "o").iterate()')


def reads(path, padded, state):
    """Every road that reads the file, each giving ("ok", state) or
    ("error", first line): a new graph, and an import into an empty graph and
    into one with elements of its own (left as it was on a refusal and by a
    dry run), through Python, a script, a unit and a dry run, without a
    budget and under one that the load fits."""
    script = "g.import_graphml(p); " + state

    def into(setup, limit=None, python=False, atomic=False, dry=False, path=path):
        p = {"p": str(path)}
        g = kw.Graph(memory_limit=limit) if limit else kw.Graph()
        if not limit:
            g.set_limits(unlimited=True)
        if setup:
            g.execute(setup)
        before = g.execute(STATE)
        try:
            if dry:
                got = ("ok", g.dry_run(script, p).result)
            elif python:
                g.import_graphml(str(path))
                got = ("ok", g.execute(state))
            else:
                got = ("ok", g.execute(script, p, atomic=atomic))
        except kw.KnotwardenError as e:
            got = ("error", str(e).splitlines()[0])
        if got[0] == "error" or dry:
            assert g.execute(STATE) == before, "a refused or dry import changed the graph"
        return got

    def scanned_ahead(read):
        # The scan workers take the file in regions (the ends of edges
        # without ids then wait to be looked up together, on helpers).
        kw._testing.scan_ahead_sizes(1, 64 << 10)
        try:
            return read()
        finally:
            kw._testing.scan_ahead_sizes()

    return {
        "from_graphml": lambda: outcome(lambda: kw.Graph.from_graphml(str(path)), state),
        "from_graphml, scanned ahead": lambda: scanned_ahead(
            lambda: outcome(lambda: kw.Graph.from_graphml(str(padded)), state)),
        "script, atomic, scanned ahead": lambda: scanned_ahead(lambda: into("", atomic=True, path=padded)),
        "from_graphml, memory_limit": lambda: outcome(lambda: kw.Graph.from_graphml(str(path), memory_limit=1 << 30),
                                                      state),
        "import_graphml": lambda: into("", python=True),
        "script": lambda: into(""),
        "script, atomic": lambda: into("", atomic=True),
        "dry run": lambda: into("", dry=True),
        "script, memory_limit": lambda: into("", limit=1 << 30),
        "into a live graph": lambda: into(LIVE, python=True),
        "into a live graph, atomic": lambda: into(LIVE, atomic=True),
        "into a live graph, dry run": lambda: into(LIVE, dry=True),
    }


@pytest.mark.parametrize("typed", [True, False], ids=["typed", "untyped"])
@pytest.mark.parametrize("with_ids", [True, False], ids=["edge ids", "no edge ids"])
@pytest.mark.parametrize("order", list(ORDERS))
def test_an_edge_finds_only_the_nodes_before_it(tmp_path, order, with_ids, typed):
    elements, missing = ORDERS[order]
    state = STATE if with_ids else ORDERED
    files = {}
    for name, els in (("g", elements), ("nodes-first", NODES_FIRST)):
        for padded in (False, True):
            files[name, padded] = tmp_path / f"{name}{'-padded' if padded else ''}.graphml"
            files[name, padded].write_text(document(els, with_ids, typed, padded))
    wants = {name: read() for name, read in reads(files["nodes-first", False], files["nodes-first", True], state).items()}
    assert all(w[0] == "ok" for w in wants.values()), wants
    assert wants["from_graphml"][1][0] == [f"v{i}" for i in range(VERTICES)]
    if missing is not None:
        wants = {name: ("error", f"Error: Vertex with ID '{missing}' was not found in the graph") for name in wants}
    got = {name: read() for name, read in reads(files["g", False], files["g", True], state).items()}
    assert {name: g for name, g in got.items() if g != wants[name]} == {}


BROKEN_TAIL = '<node id="z"><data key="age">1</data></nod>\n'
# (what the file holds after its keys, the end the refusal names)
REFUSALS = {
    # The refusal comes at the edge: a broken element after it is never
    # reached (a reader that read on would meet it first).
    "edges first, then a broken element": (edge(0, True) + "".join(node(i) for i in range(VERTICES)) + BROKEN_TAIL,
                                           "v0"),
    "both ends unknown: the source is named": (node(0) + '<edge source="a" target="b"/>\n' + BROKEN_TAIL, "a"),
    "the target unknown": (node(0) + node(1) + edge(0, False) + '<edge source="v1" target="ghost"/>\n' + BROKEN_TAIL,
                           "ghost"),
    # The live graph's own vertices are no ends for the file's edges.
    "a target the live graph holds": (node(0) + '<edge source="v0" target="x"/>\n' + BROKEN_TAIL, "x"),
    "a source the live graph holds": (node(0) + '<edge id="f" source="y" target="v0"/>\n' + BROKEN_TAIL, "y"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_an_edge_is_refused_on_the_first_end_it_misses_as_it_is_read(tmp_path, case):
    body, missing = REFUSALS[case]
    paths = []
    for padded in (False, True):
        paths.append(tmp_path / f"refused{'-padded' if padded else ''}.graphml")
        paths[-1].write_text(keys(True) + (" \n" * (160 << 10) if padded else "") + body + "</graph>\n</graphml>\n")
    want = ("error", f"Error: Vertex with ID '{missing}' was not found in the graph")
    got = {name: read() for name, read in reads(*paths, STATE).items()}
    assert {name: g for name, g in got.items() if g != want} == {}
    # The element after the edge is indeed one the reader refuses.
    broken = tmp_path / "broken.graphml"
    broken.write_text(keys(True) + node(0) + BROKEN_TAIL + "</graph>\n</graphml>\n")
    with pytest.raises(kw.KnotwardenError, match="XML parsing error"):
        kw.Graph.from_graphml(str(broken))


def test_a_refused_order_meets_its_missing_end_before_a_limit_it_would_pass(tmp_path):
    # Many nodes, then an edge that names one that comes after it: under a
    # limit that the file's nodes pass the limit stops the import first;
    # with the edge first the missing end is met before any measure.
    n = 6000
    nodes = "".join(f'<node id="n{i}"><data key="age">{i}</data></node>\n' for i in range(n))
    late_edge = '<edge source="n0" target="late"/>\n'
    tail = '<node id="late"/>\n</graph>\n</graphml>\n'
    limit = 256 << 10
    for name, body, message, missing in [
        ("nodes, then the edge", nodes + late_edge + tail, "exceeded by the GraphML import", "late"),
        ("the edge, then the nodes", late_edge + nodes + tail, "Vertex with ID 'n0' was not found in the graph", "n0"),
    ]:
        path = tmp_path / "big.graphml"
        path.write_text(keys(True) + body)
        for road, read in {
            "import_graphml": lambda: kw.Graph(memory_limit=limit).import_graphml(str(path)),
            "script": lambda: kw.Graph(memory_limit=limit).execute("g.import_graphml(p)", {"p": str(path)}),
            "script, atomic": lambda: kw.Graph(memory_limit=limit).execute("g.import_graphml(p)", {"p": str(path)},
                                                                           atomic=True),
        }.items():
            with pytest.raises(kw.KnotwardenError) as raised:
                read()
            assert message in str(raised.value), (name, road, str(raised.value))
        # Without a limit the same file is refused on its missing end.
        with pytest.raises(kw.KnotwardenError, match=f"Vertex with ID '{missing}' was not found in the graph"):
            kw.Graph.from_graphml(str(path))
