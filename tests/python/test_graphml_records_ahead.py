"""A large GraphML file is scanned ahead of the reader on worker threads,
which also make the elements' records (a vertex's labels and properties,
an edge's label and only number). The graph must be, element for element,
the one the reader makes of the same file by itself (a file under the scan
ahead's floor). Files are generated from their dimensions: edge ids, labels,
key types, element order and the writer; each holds a mix of data shapes,
the ones the workers finish and the ones they leave to the reader."""

import random
import zlib

import pytest

import knotwarden as kw
from graph_file_shapes import STATE

VERTICES = 3_000
EDGES = 16_000



def edge_id(form, k):
    """The id attribute's text: "escaped" ids hold an entity, which the
    scan decodes."""
    return {"absent": None, "decimal": str(k + 1), "e": f"e{k}", "long": f"urn:records:edge:{k:012d}",
            "escaped": f"e&amp;{k}&lt;"}[form]


def vertex_data(rng, labels, typed):
    """A vertex's data: mostly what the workers finish, some they leave
    (a long text, an empty data element, an undeclared key, a repeated
    key, a label that is no string)."""
    shape = rng.randrange(12)
    parts = []
    if labels == "keys":
        label = {0: "a::b", 1: "", 2: "person::"}.get(shape, "person" if shape % 2 else "place")
        parts.append(f'<data key="lv">{label}</data>')
    parts.append(f'<data key="age">{rng.randrange(90)}</data>')
    if shape == 3:
        parts.append('<data key="name">' + "n" * 40 + "</data>")
    elif shape == 4:
        parts.append('<data key="name"/>')
    elif shape == 5:
        parts.append('<data key="undeclared">x</data>')
    elif shape == 6:
        parts.append(f'<data key="age">{rng.randrange(90)}</data>')
    elif shape == 7:
        parts.append(f'<data key="score">{rng.random():.5f}</data><data key="ok">true</data>')
    elif shape == 8 and labels == "keys":
        parts.append('<data key="lv">first</data>')
    else:
        parts.append(f'<data key="name">v{rng.randrange(1000)}</data>')
    if not typed and shape == 9:
        # Untyped keys hold texts.
        parts.append('<data key="score">not a number</data>')
    return "".join(parts)


def edge_data(rng, labels):
    """An edge's data: a label and a weight mostly, then the other mixes
    (a key given twice among them, which leaves one property)."""
    shape = rng.randrange(12)
    label = f'<data key="le">{"knows" if shape % 3 else "likes"}</data>' if labels == "keys" else ""
    weight = f'<data key="w">{rng.random():.6f}</data>'
    note = f'<data key="note">t{rng.randrange(100)}</data>'
    return {0: label, 1: weight + label, 2: label + note, 3: weight + note, 4: "", 5: label + label,
            6: weight + weight, 7: note + label + weight, 8: note + note, 9: note}.get(shape, label + weight)


def write_here(path, ids, labels, typed, order, seed):
    rng = random.Random(seed)
    t = (lambda name: f' attr.type="{name}"') if typed else (lambda name: "")
    head = ['<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n',
            f'<key id="age" for="node" attr.name="age"{t("long")}/>\n',
            f'<key id="name" for="node" attr.name="name"{t("string")}/>\n',
            f'<key id="score" for="node" attr.name="score"{t("double")}/>\n',
            f'<key id="ok" for="node" attr.name="ok"{t("boolean")}/>\n',
            f'<key id="w" for="edge" attr.name="weight"{t("double")}/>\n',
            f'<key id="note" for="edge" attr.name="note"{t("string")}/>\n']
    if labels == "keys":
        head += [f'<key id="lv" for="node" attr.name="labelV"{t("string")}/>\n',
                 f'<key id="le" for="edge" attr.name="labelE"{t("string")}/>\n']
    head.append('<graph id="G" edgedefault="directed">\n')
    vertices = [f'<node id="{i}">{vertex_data(rng, labels, typed)}</node>\n' for i in range(VERTICES)]
    edges = []
    for k in range(EDGES):
        i = edge_id(ids, k)
        id_attr = "" if i is None else f' id="{i}"'
        edges.append(f'<edge{id_attr} source="{rng.randrange(VERTICES)}" target="{rng.randrange(VERTICES)}">'
                     f'{edge_data(rng, labels)}</edge>\n')
    if order == "shuffled":
        rng.shuffle(vertices)
        rng.shuffle(edges)
    path.write_text("".join(head + vertices + edges + ["</graph></graphml>\n"]))


def write_networkx(path, seed):
    nx = pytest.importorskip("networkx")
    rng = random.Random(seed)
    g = nx.MultiDiGraph()
    for i in range(VERTICES):
        g.add_node(str(i), age=rng.randrange(90), name=f"v{i % 97}")
    for _ in range(EDGES):
        g.add_edge(str(rng.randrange(VERTICES)), str(rng.randrange(VERTICES)), weight=rng.random())
    nx.write_graphml(g, str(path))


def outcome(path):
    try:
        g = kw.Graph.from_graphml(str(path))
    except kw.KnotwardenError as e:
        return ("error", str(e))
    g.set_limits(unlimited=True)
    return ("ok", g.execute(STATE))


# Every edge id form by every label form, key types and order in the files
# written here; our export of each id and label form, its key types and
# order turning through their values; and NetworkX's file.
FORMS = [(ids, labels) for ids in ("absent", "decimal", "e", "long", "escaped") for labels in ("keys", "none")]
CASES = ([(ids, labels, typed, order, "here")
          for ids, labels in FORMS for typed in (True, False) for order in ("sorted", "shuffled")]
         + [(ids, labels, n % 3 != 1, ("sorted", "shuffled")[n % 2], "export") for n, (ids, labels) in enumerate(FORMS)]
         + [("absent", "none", True, "sorted", "networkx")])


@pytest.mark.parametrize("ids,labels,typed,order,writer", CASES)
def test_records_made_ahead_build_the_graph_of_the_reader_alone(tmp_path, ids, labels, typed, order, writer):
    seed = zlib.crc32(f"{ids} {labels} {typed} {order} {writer}".encode())
    path = tmp_path / "in.graphml"
    if writer == "networkx":
        write_networkx(path, seed)
    else:
        write_here(path, ids, labels, typed, order, seed)
    if writer == "export":
        source, path = path, tmp_path / "export.graphml"
        kw.Graph.from_graphml(str(source)).export_graphml(str(path))
    alone = outcome(path)
    assert alone[0] == "ok", alone
    kw._testing.scan_ahead_sizes(path.stat().st_size // 4, 64 << 10)
    try:
        ahead = outcome(path)
        # Inside a unit and a dry run the same import makes the same graph.
        atomic = kw.Graph()
        atomic.set_limits(unlimited=True)
        dry = kw.Graph()
        dry.set_limits(unlimited=True)
        imported = f'g.import_graphml("{path}"); '
        atomic.execute(imported + "g.v().count().next()", atomic=True)
        in_unit = ("ok", atomic.execute(STATE))
        dried = ("ok", dry.dry_run(imported + STATE).result)
    finally:
        kw._testing.scan_ahead_sizes()
    assert ahead == alone
    assert in_unit == alone
    assert dried == alone
    assert dry.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]


def write_undeclared(path, kind, declared, at):
    """Elements of `kind` with one datum each, and every 50th with
    `declared` data under declared keys and one under a key the file never
    declares at place `at` among them."""
    shaped = {"node": ['<data key="age">7</data>', '<data key="name">t</data>', '<data key="lv">p</data>'],
              "edge": ['<data key="w">2.5</data>', '<data key="le">k</data>', '<data key="note">u</data>']}
    group = "node" if kind == "node" else "edge"
    odd = shaped[group][:declared]
    odd.insert(at, '<data key="undeclared">1</data>')
    parts = ['<graphml><key id="lv" for="node" attr.name="labelV" attr.type="string"/>'
             '<key id="age" for="node" attr.name="age" attr.type="int"/>'
             '<key id="name" for="all" attr.name="name" attr.type="string"/>'
             '<key id="le" for="edge" attr.name="labelE" attr.type="string"/>'
             '<key id="w" for="edge" attr.name="weight" attr.type="double"/>'
             '<key id="note" for="edge" attr.name="note" attr.type="string"/><graph>\n']
    nodes = 2_000 if kind == "node" else 50
    for i in range(nodes):
        data = "".join(odd) if kind == "node" and i % 50 == 49 else shaped["node"][0]
        parts.append(f'<node id="{i}">{data}</node>\n')
    if kind != "node":
        for k in range(2_000):
            data = "".join(odd) if k % 50 == 49 else shaped["edge"][0]
            id_attr = f' id="e{k}"' if kind == "edge with id" else ""
            parts.append(f'<edge{id_attr} source="{k % nodes}" target="{k * 7 % nodes}">{data}</edge>\n')
    parts.append("</graph></graphml>\n")
    path.write_text("".join(parts))


@pytest.mark.parametrize("kind", ["node", "edge", "edge with id"])
@pytest.mark.parametrize("declared,at", [(d, a) for d in range(4) for a in range(d + 1)])
def test_an_undeclared_key_is_left_out_wherever_it_stands(tmp_path, kind, declared, at):
    path = tmp_path / "in.graphml"
    write_undeclared(path, kind, declared, at)
    alone = outcome(path)
    assert alone[0] == "ok", alone
    # Regions of a few KiB: the workers' road takes the elements after
    # each region's first.
    kw._testing.scan_ahead_sizes(1, 4 << 10)
    try:
        ahead = outcome(path)
        atomic = kw.Graph()
        atomic.set_limits(unlimited=True)
        atomic.execute(f'g.import_graphml("{path}"); g.v().count().next()', atomic=True)
        in_unit = ("ok", atomic.execute(STATE))
        dried = ("ok", kw.Graph().dry_run(f'g.import_graphml("{path}"); ' + STATE).result)
    finally:
        kw._testing.scan_ahead_sizes()
    assert ahead == alone
    assert in_unit == alone
    assert dried == alone
