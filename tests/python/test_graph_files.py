"""GraphML and GraphSON files from Python: the file constructors (with and
without a schema), imports into a live graph as one unit, exports, and the
same files reached from scripts."""

import functools
import json
import os
import random
import subprocess
import sys
import threading
import time
import warnings

import pytest

import knotwarden as kw

COUNTS = "[g.v().count().next(), g.e().count().next()]"

PERSON_SCHEMA = {
    "mode": "closed",
    "vertices": {"person": {"schema": {"type": "object", "properties": {"name": {"type": "string"}}}}},
}


def counts(graph):
    return graph.execute(COUNTS)


@pytest.mark.parametrize("fmt", ["graphml", "graphson"])
def test_round_trip_of_the_modern_graph(modern, tmp_path, fmt):
    path = str(tmp_path / f"m.{fmt}")
    assert getattr(modern, f"export_{fmt}")(path) is None
    loaded = getattr(kw.Graph, f"from_{fmt}")(path)
    assert type(loaded) is kw.Graph
    assert counts(loaded) == [6, 6]
    assert loaded.execute('g.v("4").out("created").values("name").order().to_list()') == ["lop", "ripple"]
    assert loaded.execute('g.e("0").values("weight").next()') == 0.5
    into = kw.Graph()
    assert getattr(into, f"import_{fmt}")(path) is None
    assert counts(into) == [6, 6]


def test_an_import_is_one_unit(modern, tmp_path):
    path = str(tmp_path / "m.graphml")
    modern.export_graphml(path)
    # The last vertex of the file clashes: none of the file's elements stay.
    g = kw.Graph()
    g.execute('g.add_v("person").property(T.id, "6").iterate()')
    with pytest.raises(kw.KnotwardenError, match="Vertex with ID '6' already exists") as e:
        g.import_graphml(path)
    assert e.value.help is not None
    assert counts(g) == [1, 0]
    # A file cut short adds nothing either.
    text = (tmp_path / "m.graphml").read_text()
    cut = tmp_path / "cut.graphml"
    cut.write_text(text[: len(text) - 40])
    with pytest.raises(kw.KnotwardenError):
        g.import_graphml(str(cut))
    assert counts(g) == [1, 0]


@pytest.mark.parametrize("call", [
    lambda p: kw.Graph().import_graphml(p),
    lambda p: kw.Graph().import_graphson(p),
    lambda p: kw.Graph.from_graphml(p),
    lambda p: kw.Graph.from_graphson(p),
])
def test_a_missing_file_names_its_path(tmp_path, call):
    path = str(tmp_path / "missing.graphml")
    with pytest.raises(kw.KnotwardenError, match="Failed to read file") as e:
        call(path)
    assert path in str(e.value)


def test_exports_replace_the_file_and_fail_into_a_missing_folder(modern, tmp_path):
    target = tmp_path / "m.json"
    target.write_text("old")
    modern.export_graphson(str(target))
    lines = target.read_text().splitlines()
    assert len(lines) == 6 and all(json.loads(line) for line in lines)
    with pytest.raises(kw.KnotwardenError, match="Failed to write file"):
        modern.export_graphml(str(tmp_path / "no" / "such" / "m.graphml"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]


def test_skipped_graphson_data_gives_one_warning(tmp_path):
    doc = {"vertices": [
        {"id": "a", "label": "x", "properties": {
            "when": [{"id": 1, "value": {"@type": "g:Date", "@value": 1}}],
            "n": [{"id": 2, "value": 1}]}},
        {"id": "b", "label": "x"},
    ]}
    path = tmp_path / "d.json"
    path.write_text(json.dumps(doc))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g = kw.Graph.from_graphson(str(path))
        into = kw.Graph()
        into.import_graphson(str(path))
    texts = [str(w.message) for w in seen if w.category is UserWarning]
    assert len(texts) == 2
    assert texts[0].startswith(f"GraphSON import of '{path}': imported 2 vertices and 0 edges")
    assert counts(g) == [2, 0] and counts(into) == [2, 0]
    # Warnings turned into errors: the exception comes out, the data stays.
    other = kw.Graph()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            other.import_graphson(str(path))
    assert counts(other) == [2, 0]
    # Nothing skipped: no warning.
    clean = tmp_path / "clean.json"
    kw.Graph.tinkerpop_modern().export_graphson(str(clean))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kw.Graph().import_graphson(str(clean))


# What common graph libraries write: NetworkX's layout of a DiGraph (edges
# without ids, the XML declaration in single quotes, indented data) and of a
# MultiDiGraph (the edge key as an id after the ends), read as our own.
NETWORKX_DIGRAPH = """<?xml version='1.0' encoding='utf-8'?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" \
xsi:schemaLocation="http://graphml.graphdrawing.org/xmlns http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd">\
<key id="d1" for="edge" attr.name="weight" attr.type="double"/>
<key id="d0" for="node" attr.name="age" attr.type="long"/>
<graph edgedefault="directed"><node id="0">
  <data key="d0">31</data>
</node>
<node id="1">
  <data key="d0">44</data>
</node>
<edge source="0" target="1">
  <data key="d1">0.5</data>
</edge>
<edge source="1" target="0" id="k0">
  <data key="d1">1.5</data>
</edge>
</graph></graphml>"""


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
def test_files_other_libraries_write(tmp_path, line_end):
    path = tmp_path / "nx.graphml"
    path.write_bytes(NETWORKX_DIGRAPH.replace("\n", line_end).encode())
    g = kw.Graph.from_graphml(str(path))
    assert counts(g) == [2, 2]
    assert g.execute('g.v("0").values("age").next()') == 31
    assert g.execute('g.v("0").out_e().values("weight").next()') == 0.5
    assert g.execute('g.e("k0").values("weight").next()') == 1.5


# A file large enough that worker threads scan it ahead of the reader, in
# NetworkX's DiGraph layout: the graph (ids, order, value types) and each
# error (a value its key refuses, a missing end, an XML error with its
# position, all near the end of the file) are what the text says, from
# from_graphml and from a script's import in a dry run and in atomic units.
@functools.cache
def _large_networkx_body(nodes, edges):
    """The graph of a large file and its text up to the last edge; the same
    for every test that asks for that size, so it is made once."""
    rng = random.Random(65)
    ages = [18 + rng.randrange(60) for _ in range(nodes)]
    ends = [(rng.randrange(nodes), rng.randrange(nodes), rng.randrange(10**6) / 64) for _ in range(edges)]
    head, _, _ = NETWORKX_DIGRAPH.partition("<node")
    parts = [head]
    parts += [f'<node id="{i}">\n  <data key="d0">{a}</data>\n</node>\n' for i, a in enumerate(ages)]
    parts += [f'<edge source="{s}" target="{d}">\n  <data key="d1">{w!r}</data>\n</edge>\n' for s, d, w in ends]
    return tuple(ages), tuple(ends), "".join(parts)


def large_networkx_file(path, nodes=150_000, edges=170_000, last_edge="", least_bytes=16 << 20):
    ages, ends, body = _large_networkx_body(nodes, edges)
    ages, ends = list(ages), list(ends)
    text = body + last_edge + "</graph></graphml>"
    assert len(text) > least_bytes
    path.write_text(text)
    return ages, ends, text


def test_a_large_file_reads_as_its_text_says(tmp_path):
    path = tmp_path / "large.graphml"
    ages, ends, _ = large_networkx_file(path)
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    assert counts(g) == [len(ages), len(ends)]
    assert g.execute("g.v().id().to_list()") == [str(i) for i in range(len(ages))]
    assert g.execute('g.v().values("age").to_list()') == ages
    assert g.execute('g.e().values("weight").to_list()') == [w for _, _, w in ends]
    assert [type(x) for x in g.execute('[g.v("7").values("age").next(), g.e().values("weight").next()]')] == [int, float]
    firsts = [(s, d) for s, d, _ in ends if s == ends[0][0]]
    assert g.execute(f'g.v("{ends[0][0]}").out().id().to_list()') == [str(d) for _, d in firsts]

    other = kw.Graph()
    other.set_limits(unlimited=True)
    imported = f'g.import_graphml("{path}"); '
    assert other.dry_run(imported + COUNTS).result == [len(ages), len(ends)]
    assert counts(other) == [0, 0]
    assert other.execute(imported + COUNTS, atomic=True) == [len(ages), len(ends)]
    assert other.execute('g.e().values("weight").to_list()') == [w for _, _, w in ends]


# Loads and traversals share the process's helper threads: a load's
# scanners wait on it for its whole length, and runs made meanwhile on other
# threads must still be served (or done by their callers), every answer
# right, whichever finishes first; loads through a script's import, in a dry
# run and in an atomic unit, alike.
def test_loads_and_traversals_on_other_threads_all_finish_right(tmp_path):
    path = tmp_path / "large.graphml"
    ages, ends, _ = large_networkx_file(path)
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    two_hops = "g.v().out().out().count().next()"
    want = g.execute(two_hops)
    answers, failures = [], []

    def traverse():
        try:
            for _ in range(8):
                answers.append(g.execute(two_hops))
        except Exception as e:  # noqa: BLE001 (reported below)
            failures.append(e)

    def load(run):
        try:
            other = kw.Graph()
            other.set_limits(unlimited=True)
            answers.append(("loaded", run(other)))
        except Exception as e:  # noqa: BLE001 (reported below)
            failures.append(e)

    imported = f'g.import_graphml("{path}"); ' + COUNTS
    runs = [lambda o: counts(kw.Graph.from_graphml(str(path))),
            lambda o: o.dry_run(imported).result,
            lambda o: o.execute(imported, atomic=True)]
    threads = [threading.Thread(target=traverse) for _ in range(2)]
    threads += [threading.Thread(target=load, args=(run,)) for run in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert sorted(a for a in answers if not isinstance(a, tuple)) == [want] * 16
    assert [a for a in answers if isinstance(a, tuple)] == [("loaded", [len(ages), len(ends)])] * 3


@pytest.mark.parametrize("last_edge, message", [
    ('<edge source="1" target="2">\n  <data key="d1">x</data>\n</edge>\n',
     "Invalid attribute 'weight' value 'x' for key 'd1' (expected 'double')"),
    ('<edge source="1" target="nowhere">\n  <data key="d1">0.5</data>\n</edge>\n',
     "Vertex with ID 'nowhere' was not found in the graph"),
    ('<edge source="1" target="2" source="3"/>\n', "duplicate attribute"),
])
def test_a_large_file_fails_where_its_error_stands(tmp_path, small_scan_ahead, last_edge, message):
    path = tmp_path / "large.graphml"
    _, _, text = large_networkx_file(path, nodes=15_000, edges=17_000, last_edge=last_edge,
                                     least_bytes=small_scan_ahead)
    if message == "duplicate attribute":
        at = text.rindex(' source="3"') + 1  # the last edge's, not an earlier edge's from vertex 3
        message = f"XML parsing error at position {at}: {message}"
    with pytest.raises(kw.KnotwardenError) as raised:
        kw.Graph.from_graphml(str(path))
    assert message in str(raised.value)
    other = kw.Graph()
    other.set_limits(unlimited=True)
    for run in (lambda s: other.dry_run(s), lambda s: other.execute(s, atomic=True)):
        with pytest.raises(kw.KnotwardenError) as raised:
            run(f'g.import_graphml("{path}"); g.v().count().next()')
        assert message in str(raised.value)
        assert counts(other) == [0, 0]


def _elements(graph):
    """Each vertex and edge as a dry run's add mutation names it, in the
    graph's order."""
    found = []
    for vid in graph.execute("g.v().id().to_list()"):
        shown = graph.execute("g.v(x).element_map().next()", {"x": vid})
        found.append({"op": "add_vertex", "id": vid, "labels": graph.execute("g.v(x).labels().next()", {"x": vid}),
                      "properties": {k: v for k, v in shown.items() if k not in ("id", "label")}})
    for eid in graph.execute("g.e().id().to_list()"):
        shown = graph.execute("g.e(x).element_map().next()", {"x": eid})
        ends = graph.execute("[g.e(x).out_v().id().next(), g.e(x).in_v().id().next()]", {"x": eid})
        found.append({"op": "add_edge", "id": eid, "label": shown["label"], "out_id": ends[0], "in_id": ends[1],
                      "properties": {k: v for k, v in shown.items() if k not in ("id", "label")}})
    return found


# A dry run of an import reports each element the file adds as the same
# import in an atomic run leaves it, then the script's later writes to those
# elements with their before images, and leaves the graph as it was; the
# graph's own vertex and the writes to it are reported around the import.
@pytest.mark.parametrize("fmt", ["graphml", "graphson"])
@pytest.mark.parametrize("shape", ["modern", "labels and types"])
def test_a_dry_run_import_reports_what_the_atomic_import_adds(tmp_path, fmt, shape):
    if shape == "modern":
        source = kw.Graph.tinkerpop_modern()
    else:
        source = kw.Graph()
        source.execute('g.add_v("a").property(T.id, "p").property("s", "x").property("f", 1.5)'
                       '.property("b", true).iterate(); g.add_v("b").property(T.id, "q").iterate(); '
                       'g.v("p").add_label("c").iterate(); '
                       'g.add_e("to").from(g.v("p")).to(g.v("q")).property(T.id, "pq").property("n", 3).iterate(); '
                       'g.add_e("to").from(g.v("q")).to(g.v("q")).property(T.id, "qq").iterate(); '
                       'g.add_e("back").from(g.v("q")).to(g.v("p")).property(T.id, "qp").property("w", 0.25)'
                       '.property("t", "two").iterate()')
    path = tmp_path / f"in.{fmt}"
    getattr(source, f"export_{fmt}")(str(path))
    first_vertex, first_edge = source.execute('[g.v().id().next(), g.e().id().next()]')
    before = 'g.v("own").property("n", 2).iterate(); '
    imported = f'g.import_{fmt}("{path}"); '
    after = (f'g.v("{first_vertex}").property("n", 99).iterate(); g.e("{first_edge}").drop().iterate(); '
             'g.v("own").drop().iterate(); ' + COUNTS)

    def fresh():
        g = kw.Graph()
        g.execute('g.add_v("own").property(T.id, "own").property("n", 1).iterate()')
        return g

    atomic = fresh()
    atomic.execute(imported, atomic=True)
    adds = [m for m in _elements(atomic) if m["id"] != "own"]
    dropped = next(m for m in adds if m["op"] == "add_edge" and m["id"] == first_edge)
    n_before = next(m for m in adds if m["id"] == first_vertex)["properties"].get("n")

    g = fresh()
    kept = _elements(g)
    dry = g.dry_run(before + imported + after)
    assert dry.result == [len(source.execute("g.v().id().to_list()")),
                          len(source.execute("g.e().id().to_list()")) - 1]
    written = {"op": "set_property", "element": {"kind": "vertex", "id": first_vertex}, "key": "n"}
    if n_before is not None:
        written["before"] = n_before
    written["after"] = 99
    assert dry.changes["mutations"] == [
        {"op": "set_property", "element": {"kind": "vertex", "id": "own"}, "key": "n", "before": 1, "after": 2},
        *adds,
        written,
        {"op": "drop_edge", "id": first_edge, "before": {k: dropped[k] for k in ("label", "out_id", "in_id",
                                                                                 "properties")}},
        {"op": "drop_vertex", "id": "own", "before": {"labels": ["own"], "properties": {"n": 2}}},
    ]
    assert _elements(g) == kept


# A GraphSON file of our own export large enough for the scan ahead: the
# graph comes back as it was, through from_graphson and a script's import in
# a dry run and an atomic unit; a line that fails near the end fails the
# load with its line number.
def test_a_large_graphson_file_reads_back_and_fails_where_it_breaks(tmp_path, small_scan_ahead):
    # GraphSON takes about three times GraphML's bytes for the same graph,
    # so a graph of 40% of the GraphML file's still gives a file well past
    # the size at which the reader scans ahead.
    source = tmp_path / "source.graphml"
    ages, ends, _ = large_networkx_file(source, nodes=6_000, edges=6_800, least_bytes=0)
    path = tmp_path / "large.json"
    kw.Graph.from_graphml(str(source)).export_graphson(str(path))
    assert path.stat().st_size > small_scan_ahead
    g = kw.Graph.from_graphson(str(path))
    g.set_limits(unlimited=True)
    assert counts(g) == [len(ages), len(ends)]
    assert g.execute('g.v().values("age").to_list()') == ages
    assert sorted(g.execute('g.e().values("weight").to_list()')) == sorted(w for _, _, w in ends)
    other = kw.Graph()
    other.set_limits(unlimited=True)
    imported = f'g.import_graphson("{path}"); '
    assert other.dry_run(imported + COUNTS).result == [len(ages), len(ends)]
    assert counts(other) == [0, 0]
    assert other.execute(imported + COUNTS, atomic=True) == [len(ages), len(ends)]

    lines = path.read_text().count("\n")
    with open(path, "a") as f:
        f.write('{"id":"late",\n')
    message = f"GraphSON parse error at line {lines + 1}: expected a string key in an object at byte 13"
    with pytest.raises(kw.KnotwardenError, match=message):
        kw.Graph.from_graphson(str(path))
    fresh = kw.Graph()
    for run in (lambda s: fresh.dry_run(s), lambda s: fresh.execute(s, atomic=True)):
        with pytest.raises(kw.KnotwardenError, match=message):
            run(imported + "g.v().count().next()")
        assert counts(fresh) == [0, 0]


# NetworkX's MultiDiGraph: each edge's key among the edges between its two
# ends, as the id after the ends, "0", "1", ... again for every pair.
NETWORKX_MULTIDIGRAPH = """<?xml version='1.0' encoding='utf-8'?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\
<key id="d0" for="edge" attr.name="weight" attr.type="double"/>
<graph edgedefault="directed"><node id="a"/>
<node id="b"/>
<edge source="a" target="b" id="0">
  <data key="d0">1.0</data>
</edge>
<edge source="a" target="b" id="1">
  <data key="d0">2.0</data>
</edge>
<edge source="b" target="a" id="0">
  <data key="d0">3.0</data>
</edge>
<edge source="b" target="b" id="0">
  <data key="d0">4.0</data>
</edge>
</graph></graphml>"""


def test_multigraph_keys_that_repeat_across_pairs_load_every_edge(tmp_path):
    path = tmp_path / "multi.graphml"
    path.write_text(NETWORKX_MULTIDIGRAPH)
    weights = "g.e().order().by(\"weight\").project(\"w\", \"ends\").by(\"weight\").by(__.both_v().id().fold()).to_list()"
    for g in (kw.Graph.from_graphml(str(path)), kw.Graph()):
        if counts(g) == [0, 0]:
            g.import_graphml(str(path))
        assert counts(g) == [2, 4]
        assert g.execute(weights) == [{"w": 1.0, "ends": ["a", "b"]}, {"w": 2.0, "ends": ["a", "b"]},
                                      {"w": 3.0, "ends": ["b", "a"]}, {"w": 4.0, "ends": ["b", "b"]}]
        # The first edge of each id keeps it; the others draw theirs.
        assert g.execute('g.e("0").values("weight").next()') == 1.0
        assert g.execute('g.e("1").values("weight").next()') == 2.0
    # The same key twice between the same ends is a repeat.
    path.write_text(NETWORKX_MULTIDIGRAPH.replace('source="b" target="b" id="0"', 'source="a" target="b" id="0"'))
    with pytest.raises(kw.KnotwardenError, match="Edge with ID '0' already exists"):
        kw.Graph.from_graphml(str(path))


def test_a_load_lets_other_threads_run(tmp_path):
    # The loader runs without the interpreter lock: this thread counts while
    # the loader is inside the call. Held for the whole load, the lock
    # would let it count only before the call and after it.
    path = tmp_path / "big.graphml"
    nodes = "".join(f'<node id="n{i}"><data key="d0">{i}</data></node>' for i in range(20_000))
    edges = "".join(f'<edge source="n{i % 20_000}" target="n{(i * 7) % 20_000}"/>' for i in range(40_000))
    path.write_text(NETWORKX_DIGRAPH.replace('<graph edgedefault="directed">',
                                             '<graph edgedefault="directed">' + nodes + edges, 1))
    out = {}
    inside = threading.Event()
    done = threading.Event()

    def load():
        inside.set()
        try:
            out["graph"] = kw.Graph.from_graphml(str(path))
        finally:
            done.set()

    loader = threading.Thread(target=load, daemon=True)
    loader.start()
    inside.wait()
    counted = 0
    while not done.is_set():
        counted += 1
    loader.join(60)
    assert counts(out["graph"]) == [20_002, 40_002]
    assert counted > 1000


def test_an_import_waits_for_a_run_without_holding_the_interpreter(tmp_path):
    # The run on the main thread holds the write lock and takes the
    # interpreter lock now and then to run signal handlers; an import on
    # another thread that waited for the graph while holding the
    # interpreter lock would stop both for good.
    path = tmp_path / "in.graphml"
    path.write_text('<graphml><graph><node id="a"/><node id="b"/><edge source="a" target="b"/></graph></graphml>')
    code = f"""
import threading, time, knotwarden as kw
g = kw.Graph.tinkerpop_modern()
def load():
    time.sleep(0.2)
    g.import_graphml({str(path)!r})
t = threading.Thread(target=load)
t.start()
print(g.execute('g.add_v("x").iterate(); sleep(1); g.v().count().next()', atomic=True))
t.join()
print(g.execute('g.v().count().next()'))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["7", "9"]


def test_file_constructors_with_a_schema(tmp_path):
    fine = kw.Graph()
    fine.execute('g.add_v("person").property("name", "ann").iterate()')
    fine_path = str(tmp_path / "fine.graphml")
    fine.export_graphml(fine_path)
    bad = kw.Graph.tinkerpop_modern()
    bad_path = str(tmp_path / "bad.graphml")
    bad.export_graphml(bad_path)

    for schema in (PERSON_SCHEMA, json.dumps(PERSON_SCHEMA)):
        g = kw.Graph.from_graphml(fine_path, schema=schema)
        assert g.get_schema()["mode"] == "closed"
        assert counts(g) == [1, 0]
    # The modern graph has software vertices and ages the closed schema
    # lacks: every way in answers the report of the whole file, as setting
    # the schema over the same data does, and changes nothing.
    report = ('Error: Cannot apply the Closed schema: the existing data violates it (4 kinds of violations on '
              '12 elements of 12 checked)\n'
              '  1) edge label created is not declared (Closed): 4 edges [ids: "1", "3", "4", "5"]\n'
              '  2) person.age is not declared (Closed) on 4 vertices [ids: "1", "2", "4", "6"]\n'
              '  3) edge label knows is not declared (Closed): 2 edges [ids: "0", "2"]\n'
              '  4) vertex label software is not declared (Closed): 2 vertices [ids: "3", "5"]')
    with pytest.raises(kw.KnotwardenError) as set_over_data:
        kw.Graph.tinkerpop_modern().set_schema(PERSON_SCHEMA)
    assert str(set_over_data.value).split("\nHelp")[0] == report

    def closed():
        g = kw.Graph()
        g.set_schema(PERSON_SCHEMA)
        return g

    ways = {
        "from_graphml": lambda g: kw.Graph.from_graphml(bad_path, schema=PERSON_SCHEMA),
        "import_graphml": lambda g: g.import_graphml(bad_path),
        "script": lambda g: g.execute("g.import_graphml(p)", {"p": bad_path}),
        "atomic script": lambda g: g.execute("g.import_graphml(p)", {"p": bad_path}, atomic=True),
        "dry run": lambda g: g.dry_run("g.import_graphml(p)", {"p": bad_path}),
    }
    for name, way in ways.items():
        g = closed()
        with pytest.raises(kw.KnotwardenError) as raised:
            way(g)
        assert str(raised.value).split("\nHelp")[0] == report, name
        assert counts(g) == [0, 0], name
    # `mode` replaces the document's mode: open admits the rest.
    assert counts(kw.Graph.from_graphml(bad_path, schema=PERSON_SCHEMA, mode="none")) == [6, 6]
    with pytest.raises(ValueError, match="^mode applies only together with schema=$"):
        kw.Graph.from_graphml(str(tmp_path / "never-read.graphml"), mode="closed")
    with pytest.raises(kw.KnotwardenError, match="mode"):
        kw.Graph.from_graphson(fine_path, schema=PERSON_SCHEMA, mode="strict")


def test_file_constructor_arguments(tmp_path, modern):
    path = str(tmp_path / "m.graphml")
    modern.export_graphml(path)
    with pytest.raises(TypeError, match="path"):
        kw.Graph.from_graphml(3)
    with pytest.raises(TypeError, match="mode"):
        kw.Graph.from_graphml(path, schema={}, mode=1)
    with pytest.raises(TypeError):
        kw.Graph.from_graphml(path, "positional-schema")
    with pytest.raises(OverflowError):
        kw.Graph.from_graphml(path, memory_limit="auto", memory_headroom=-1)
    with pytest.raises(ValueError, match="memory_headroom applies only"):
        kw.Graph.from_graphml(path, memory_headroom=5)
    with pytest.raises(TypeError, match="path"):
        modern.export_graphson(None)

    class Mine(kw.Graph):
        pass

    assert type(Mine.from_graphml(path)) is kw.Graph
    limited = kw.Graph.from_graphml(path, memory_limit=1 << 30)
    assert counts(limited) == [6, 6]


def test_a_keys_default_is_charged_to_the_budget_as_it_is_copied(tmp_path):
    # A 1 MiB default copied into 2,000 nodes: a 1 MB file asking for 2 GiB
    # stops as it passes the limit, not 4,096 elements later.
    limit = 64 << 20
    path = str(tmp_path / "default.graphml")
    with open(path, "w") as f:
        f.write('<graphml><key id="k" for="node" attr.name="blob" attr.type="string"><default>')
        f.write("x" * (1 << 20))
        f.write("</default></key><graph>" + "".join(f'<node id="{i}"/>' for i in range(2000)) + "</graph></graphml>")
    reads = {
        "from_graphml": lambda: kw.Graph.from_graphml(path, memory_limit=limit),
        "import_graphml": lambda: kw.Graph(memory_limit=limit).import_graphml(path),
        "script": lambda: kw.Graph(memory_limit=limit).execute("g.import_graphml(p)", {"p": path}),
        "atomic script": lambda: kw.Graph(memory_limit=limit).execute("g.import_graphml(p)", {"p": path},
                                                                      atomic=True),
    }
    for name, read in reads.items():
        with pytest.raises(kw.KnotwardenError, match="exceeded by the GraphML import") as raised:
            read()
        reached = int(str(raised.value).split("reached ")[1].split(")")[0])
        assert limit < reached <= limit + (4 << 20), name
    # A default that fits is copied into every node as before.
    small = str(tmp_path / "small.graphml")
    with open(small, "w") as f:
        f.write('<graphml><key id="k" for="node" attr.name="tag" attr.type="string"><default>t</default></key>'
                "<graph>" + "".join(f'<node id="{i}"/>' for i in range(5000)) + "</graph></graphml>")
    g = kw.Graph.from_graphml(small, memory_limit=limit)
    assert g.execute('g.v().has("tag", "t").count().next()') == 5000


def texts_file(path, fmt):
    """1,500 vertices, four edges each with ids and a number, where what the
    scan workers build is most of the graph: in GraphSON the vertices' 3 kB
    texts and the waiting edges' stores, in GraphML (whose workers leave
    long texts to the reader) the maps of 40 typed numbers a vertex and the
    edges' long ids."""
    n = 1_500
    if fmt == "graphson":
        lines = []
        for v in range(n):
            edges = ",".join(f'{{"id":"e{v}-{k}","inV":"{(v * 7 + k) % n}","properties":{{"w":{k}}}}}'
                             for k in range(4))
            lines.append(f'{{"id":"{v}","label":"p","properties":{{"bio":[{{"id":{v},"value":"{"b" * 3000}{v}"}}]}},'
                         f'"outE":{{"knows":[{edges}]}}}}\n')
        path.write_text("".join(lines))
        return
    keys = "".join(f'<key id="a{i}" for="node" attr.name="a{i}" attr.type="long"/>' for i in range(40))
    nodes = "".join(f'<node id="{v}">' + "".join(f'<data key="a{i}">{v + i}</data>' for i in range(40)) + "</node>\n"
                    for v in range(n))
    edges = "".join(f'<edge id="{"e" * 200}{v}-{k}" source="{v}" target="{(v * 7 + k) % n}"><data key="w">{k}</data>'
                    "</edge>\n" for v in range(n) for k in range(4))
    path.write_text(f'<graphml>{keys}<key id="w" for="edge" attr.name="w" attr.type="long"/>'
                    '<graph edgedefault="directed">\n' + nodes + edges + "</graph></graphml>\n")


@pytest.mark.parametrize("fmt", ["graphson", "graphml"])
def test_what_the_scan_workers_build_counts_in_the_import_budget(tmp_path, fmt):
    path = tmp_path / f"texts.{fmt}"
    texts_file(path, fmt)
    load = kw.Graph.from_graphson if fmt == "graphson" else kw.Graph.from_graphml
    label = "GraphSON" if fmt == "graphson" else "GraphML"

    def outcome(limit):
        try:
            load(str(path), memory_limit=limit)
        except kw.KnotwardenError as e:
            assert f"exceeded by the {label} import" in str(e), e
            return "refused"
        return "ok"

    # The least limit (to 1/16 MiB) the reader alone loads the file under.
    low, high = 1 << 20, 1 << 30
    while high - low > (1 << 16):
        mid = (low + high) // 2
        low, high = (low, mid) if outcome(mid) == "ok" else (mid, high)
    kw._testing.scan_ahead_sizes(1, 64 << 10)
    try:
        # Scanned ahead, the file is refused well under that limit, and
        # loads well over it.
        assert outcome(high * 3 // 4) == "refused"
        assert outcome(high * 3 // 2) == "ok"
    finally:
        kw._testing.scan_ahead_sizes()


def test_readers_see_an_import_before_or_after(tmp_path):
    big = kw.Graph()
    big.execute('for i in 0..3000 { g.add_v("n").iterate(); }', atomic=True)
    path = str(tmp_path / "big.graphml")
    big.export_graphml(path)
    g = kw.Graph()
    seen = []
    stop = threading.Event()

    def read():
        while not stop.is_set():
            seen.append(g.execute('g.v().count().next()'))

    reader = threading.Thread(target=read)
    reader.start()
    g.import_graphml(path)
    stop.set()
    reader.join()
    assert set(seen) <= {0, 3000}


def test_scripts_reach_the_files(modern, tmp_path):
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    assert modern.execute('g.with("beautify", true).export_graphml("m.graphml")', policy=root) == \
        "Exported GraphML to m.graphml"
    assert "\n" in (tmp_path / "m.graphml").read_text()
    modern.execute('g.export_graphml("flat.graphml")', policy=root)
    assert "\n" not in (tmp_path / "flat.graphml").read_text()
    assert modern.execute('GraphSource::file("m.graphml").v().has_label("person").count().next()', policy=root) == 4
    # A private graph may be written under a read-only policy.
    read_only = kw.AccessPolicy.read_only().allow("read", "file").with_file_root(str(tmp_path))
    assert modern.execute('let s = GraphSource::file("m.graphml"); s.add_v("x").iterate(); s.v().count().next()',
                          policy=read_only) == 7
    with pytest.raises(kw.PermissionDeniedError, match="import_graphml"):
        modern.execute('g.import_graphml("m.graphml")', policy=read_only)
    with pytest.raises(kw.KnotwardenError, match="Unsupported graph file format"):
        modern.execute('GraphSource::file("m.txt")', policy=root)
    with pytest.raises(kw.PermissionDeniedError, match="GraphSource::file"):
        modern.execute('GraphSource::file("../x.graphml")', policy=root)



@pytest.mark.parametrize("way", ["execute", "atomic", "dry_run"])
def test_each_call_of_a_graph_file_gets_its_own_graph(modern, tmp_path, way):
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    modern.execute('g.export_graphml("m.graphml")', policy=root)
    fresh = 'let f = GraphSource::file("m.graphml"); [f.v().id().to_list(), f.v("1").out_e().id().to_list()]'
    orders = modern.execute(fresh, policy=root)
    script = (
        'let a = GraphSource::file("m.graphml"); a.add_v("x").iterate(); a.v("1").property("age", 99).iterate(); '
        'let b = GraphSource::file("m.graphml"); b.v("2").drop().iterate(); '
        'let c = GraphSource::file("m.graphml"); '
        '[a.v().count().next(), b.v().count().next(), c.v().count().next(), c.e().count().next(), '
        'c.v("1").values("age").next(), b.v("1").values("age").next(), a.v("2").count().next(), '
        'c.v().id().to_list(), c.v("1").out_e().id().to_list()]'
    )
    run = {"execute": lambda: modern.execute(script, policy=root),
           "atomic": lambda: modern.execute(script, policy=root, atomic=True),
           "dry_run": lambda: modern.dry_run(script, policy=root).result}[way]
    assert run() == [7, 5, 6, 6, 29, 29, 1] + orders
    # A write that changes no count, before the next call and after it.
    written = ('let a = GraphSource::file("m.graphml"); a.v("1").property("age", 99).iterate(); '
               'let b = GraphSource::file("m.graphml"); let c = GraphSource::file("m.graphml"); '
               'c.v("1").property("age", 98).iterate(); '
               '[a.v("1").values("age").next(), b.v("1").values("age").next(), c.v("1").values("age").next(), '
               'GraphSource::file("m.graphml").v("1").values("age").next()]')
    script = written
    assert run() == [99, 29, 98, 29]


@pytest.mark.parametrize("way", ["execute", "atomic", "dry_run"])
def test_a_file_rewritten_in_place_with_its_times_kept_is_read_again(tmp_path, way):
    # Between two calls of one run, the file is rewritten in place to a
    # text of the same size and its times set back, as cp -p, tar or
    # rsync -t leave a copy: the second call reads the new text. The run
    # and the rewrite take turns by files (the run writes "started", the
    # rewrite "done"), so nothing here waits on a clock.
    policy = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    texts = {}
    for label in "ab":
        g = kw.Graph()
        g.execute(f'g.add_v("{label}").property(T.id, "1").iterate()')
        g.execute(f'g.export_graphml("{label}.graphml"); 1', policy=policy)
        texts[label] = (tmp_path / f"{label}.graphml").read_bytes()
    assert len(texts["a"]) == len(texts["b"])
    target = tmp_path / "g.graphml"
    target.write_bytes(texts["a"])
    kept = os.stat(target)

    def rewrite():
        started = tmp_path / "started.graphml"
        while not started.exists():
            time.sleep(0.005)
        # Once the filesystem's clock has moved past the change time the
        # first call saw (a probe file's own change time tells).
        probe = tmp_path / "probe"
        while True:
            probe.write_bytes(b"")
            if os.stat(probe).st_ctime_ns > os.stat(target).st_ctime_ns:
                break
            time.sleep(0.005)
        with open(target, "r+b") as f:  # the same inode, the same size
            f.write(texts["b"])
        os.utime(target, ns=(kept.st_atime_ns, kept.st_mtime_ns))
        os.rename(tmp_path / "b.graphml", tmp_path / "done.graphml")

    script = ('let first = GraphSource::file("g.graphml").v().label().next(); '
              'GraphSource::empty().export_graphml("started.graphml"); '
              'loop { try { GraphSource::file("done.graphml"); break; } catch { sleep(0.005); } } '
              '[first, GraphSource::file("g.graphml").v().label().next()]')
    g = kw.Graph()
    run = {"execute": lambda: g.execute(script, policy=policy, timeout=120),
           "atomic": lambda: g.execute(script, policy=policy, atomic=True, timeout=120),
           "dry_run": lambda: g.dry_run(script, policy=policy, timeout=120).result}[way]
    t = threading.Thread(target=rewrite)
    t.start()
    try:
        assert run() == ["a", "b"]
    finally:
        t.join(timeout=120)
    assert os.stat(target).st_mtime_ns == kept.st_mtime_ns and os.stat(target).st_size == kept.st_size


def _networkx_file(path, edge_ids, weights, labels):
    import networkx as nx

    g = nx.gnm_random_graph(300, 900, seed=11, directed=True)
    g.add_edge(5, 5)
    for i, (a, b) in enumerate(g.edges):
        if edge_ids:
            g.edges[a, b]["id"] = f"e{i}" if i % 3 else str(1000 + i)
        if weights and i % 4:
            g.edges[a, b]["weight"] = i / 7 if i % 2 else i
        if labels:
            g.edges[a, b]["labelE"] = "knows" if i % 2 else "likes"
            if i % 5 == 0:
                g.edges[a, b]["note"] = f"t{i}"
    for i in g.nodes:
        if i % 2:
            g.nodes[i]["name"] = f"n{i}"
        if i % 3 == 0:
            g.nodes[i]["labelV"] = "a"
    nx.write_graphml(g, path)


# Each shape of file a later call copies: edges with and without ids of
# their own (numeric and not), with a number as their only property or
# several properties, labelled and not, a self-loop.
@pytest.mark.parametrize("edge_ids, weights, labels", [
    (False, False, False), (False, True, False), (True, True, True), (True, False, True), (False, True, True),
])
def test_a_copied_graph_file_answers_as_a_fresh_read(tmp_path, edge_ids, weights, labels):
    _networkx_file(str(tmp_path / "n.graphml"), edge_ids, weights, labels)
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    shape = ('[s.v().element_map().to_list(), s.e().element_map().to_list(), s.v("5").both_e().id().to_list(), '
             's.v("7").out().id().to_list(), s.add_v("z").id().next(), '
             's.v("1").add_e("new").to(__.v("2")).id().next(), s.add_e("new").from(__.v("3")).to(__.v("4")).id().next(), '
             's.e().count().next(), s.v().has_label("a").count().next()]')
    g = kw.Graph()
    g.set_limits(unlimited=True)
    fresh = g.execute('let s = GraphSource::file("n.graphml"); ' + shape, policy=root)
    copied = g.execute('let a = GraphSource::file("n.graphml"); let s = GraphSource::file("n.graphml"); ' + shape,
                       policy=root)
    assert copied == fresh
    assert fresh[-2] == 903 and fresh[-1] == 100


def test_a_run_reads_a_graph_file_once(modern, tmp_path):
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    modern.execute('g.export_graphml("m.graphml")', policy=root)
    # The file changes between two calls of one run: the later call reads
    # what the run wrote there, and a call after it shares that read.
    changed = ('let a = GraphSource::file("m.graphml"); g.add_v("y").iterate(); g.export_graphml("m.graphml"); '
               'let b = GraphSource::file("m.graphml"); let c = GraphSource::file("m.graphml"); '
               '[a.v().count().next(), b.v().count().next(), c.v().count().next()]')
    assert modern.execute(changed, policy=root) == [6, 7, 7]
    assert modern.execute('GraphSource::file("m.graphml").v().count().next()', policy=root) == 7
    # Seven calls read the file's bytes once.
    big = kw.Graph()
    big.set_limits(unlimited=True)
    big.execute('for i in 0..20000 { g.add_v("p").property("name", `n${i}`).iterate(); } '
                'g.export_graphml("big.graphml")', policy=root)
    size = (tmp_path / "big.graphml").stat().st_size

    def read_bytes():
        with open("/proc/self/io") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])

    seven = " + ".join(['GraphSource::file("big.graphml").v().count().next()'] * 7)
    g = kw.Graph()
    ways = {"execute": lambda: g.execute(seven, policy=root),
            "atomic": lambda: g.execute(seven, policy=root, atomic=True),
            "dry_run": lambda: g.dry_run(seven, policy=root).result}
    for way, run in ways.items():
        # Each run reads the file again: what a run read lives and dies
        # with it.
        before = read_bytes()
        assert run() == 7 * 20000
        assert size <= read_bytes() - before < 2 * size, way


NUL_CALLS = [
    ("with_file_root", lambda: kw.AccessPolicy.allow_all().with_file_root("/\0/srv/data")),
    ("file_root=", lambda: kw.AccessPolicy(file_root="/\0/srv/data")),
    ("from_graphml", lambda: kw.Graph.from_graphml("a\0b")),
    ("from_graphson", lambda: kw.Graph.from_graphson("a\0b.json")),
    ("from_graphml schema", lambda: kw.Graph.from_graphml("a\0b", schema=PERSON_SCHEMA)),
    ("import_graphml", lambda: kw.Graph().import_graphml("a\0b")),
    ("import_graphson", lambda: kw.Graph().import_graphson("a\0b")),
    ("export_graphml", lambda: kw.Graph().export_graphml("zz\0/../../x")),
    ("export_graphson", lambda: kw.Graph().export_graphson("zz\0/../../x")),
]


@pytest.mark.parametrize("name,call", NUL_CALLS, ids=[n for n, _ in NUL_CALLS])
def test_a_nul_in_a_path_is_refused_before_anything_is_opened(tmp_path, monkeypatch, name, call):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_text("<graphml/>")
    with pytest.raises(ValueError, match="embedded null character"):
        call()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a"]


SCRIPT_NUL_CALLS = [
    "g.export_graphml(p)",
    "g.export_graphson(p)",
    "g.import_graphml(p)",
    "g.import_graphson(p)",
    "GraphSource::file(p)",
    'import p as m; 1',
]


@pytest.mark.parametrize("script", SCRIPT_NUL_CALLS)
@pytest.mark.parametrize("rooted", [False, True])
def test_a_nul_in_a_script_path_is_an_argument_error(modern, tmp_path, monkeypatch, script, rooted):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "zz").write_text("<graphml/>")
    policy = kw.AccessPolicy.allow_all()
    if rooted:
        policy = policy.with_file_root(str(tmp_path))
    if script.startswith("import"):
        # An import names its module in the text, where a NUL is written
        # as an escape.
        script = 'import "zz\\x00.graphml" as m; 1'
    with pytest.raises(kw.KnotwardenError, match="NUL") as raised:
        modern.execute(script, params={"p": "zz\0/../../x.graphml"}, policy=policy)
    assert not isinstance(raised.value, kw.PermissionDeniedError)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["zz"]
    assert (tmp_path / "zz").read_text() == "<graphml/>"


def test_a_folder_swapped_for_a_link_never_leads_outside_the_root(modern, tmp_path):
    """One thread exports and imports below the root while another keeps
    swapping the folder they go through for a link to a folder outside."""
    root = tmp_path / "root"
    outside = tmp_path / "outside"
    (root / "d").mkdir(parents=True)
    outside.mkdir()
    modern.export_graphml(str(root / "d" / "in.graphml"))
    secret = kw.Graph()
    secret.execute('g.add_v("secret").iterate()')
    secret.export_graphml(str(outside / "in.graphml"))
    secret.export_graphson(str(outside / "in.json"))
    modern.export_graphson(str(root / "d" / "in.json"))
    outside_before = {p.name: p.read_bytes() for p in outside.iterdir()}

    stop = threading.Event()
    swaps = [0]

    def swap():
        # d is a real folder or a link to `outside`, never missing for long.
        while not stop.is_set():
            (root / "d").rename(root / "d_real")
            (root / "d_tmp").symlink_to(outside, target_is_directory=True)
            (root / "d_tmp").rename(root / "d")
            (root / "d").unlink()
            (root / "d_real").rename(root / "d")
            swaps[0] += 1
            if swaps[0] % 8 == 0:
                # Now and then a quiet moment, so that on a loaded machine
                # some calls still go through while most meet a swap.
                time.sleep(0.001)

    policy = kw.AccessPolicy.allow_all().with_file_root(str(root))
    reads = [
        'GraphSource::file("d/in.graphml").v().has_label("secret").count().next()',
        'GraphSource::file("d/in.json").v().has_label("secret").count().next()',
        'let s = GraphSource::empty(); s.import_graphml("d/in.graphml"); s.v().has_label("secret").count().next()',
        'let s = GraphSource::empty(); s.import_graphson("d/in.json"); s.v().has_label("secret").count().next()',
    ]
    writes = ['g.export_graphml("d/out.graphml")', 'g.export_graphson("d/out.json")']
    worker = threading.Thread(target=swap)
    worker.start()
    secrets_read = 0
    done = {"read": 0, "write": 0}
    deadline = time.monotonic() + 60
    try:
        i = 0
        while i < 1500 or (min(done.values()) == 0 and time.monotonic() < deadline):
            i += 1
            try:
                secrets_read += modern.execute(reads[i % len(reads)], policy=policy)
                done["read"] += 1
            except kw.KnotwardenError:
                pass
            try:
                modern.execute(writes[i % len(writes)], policy=policy)
                done["write"] += 1
            except kw.KnotwardenError:
                pass
    finally:
        stop.set()
        worker.join()
    assert swaps[0] > 0
    assert done["read"] > 0 and done["write"] > 0
    assert secrets_read == 0
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == outside_before

NEXT_IDS = 'g.add_v("n").as("p").add_e("l").to("p").as("e").select("p", "e").by(T.id).next()'


def failed_import_of_the_highest_edge_id(g, tmp_path):
    # The second edge repeats the first, id and ends: the import fails
    # after the highest possible edge id went in.
    path = tmp_path / "top.graphml"
    top = "18446744073709551615"
    path.write_text(
        '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
        '<key id="le" for="edge" attr.name="labelE" attr.type="string"/>'
        '<graph edgedefault="directed"><node id="a"/><node id="b"/>'
        f'<edge id="{top}" source="a" target="b"><data key="le">l</data></edge>'
        f'<edge id="{top}" source="a" target="b"><data key="le">l</data></edge>'
        "</graph></graphml>")
    with pytest.raises(kw.KnotwardenError, match="already exists"):
        g.import_graphml(str(path))


@pytest.mark.parametrize("mode", ["failed import", "failed atomic script", "dry run"])
def test_a_rolled_back_unit_takes_back_what_explicit_ids_raised_the_sequences_by(tmp_path, mode):
    adds = ('g.add_v("n").property(T.id, "100").add_e("l").to("1").property(T.id, "100").iterate(); '
            'g.add_e("l").from("1").to("2").property(T.id, "18446744073709551615").iterate(); ')
    g = kw.Graph.tinkerpop_modern()
    untouched = kw.Graph.tinkerpop_modern()
    if mode == "failed import":
        failed_import_of_the_highest_edge_id(g, tmp_path)
    elif mode == "failed atomic script":
        with pytest.raises(kw.KnotwardenError, match="stop here"):
            g.execute(adds + 'g.inject(1).fail("stop here").iterate()', atomic=True)
    else:
        assert g.dry_run(adds + "g.e().count().next()").result == 8
    assert counts(g) == [6, 6]
    assert g.execute(NEXT_IDS) == untouched.execute(NEXT_IDS)


def test_an_auto_id_drawn_in_a_rolled_back_unit_is_not_handed_out_again():
    g = kw.Graph.tinkerpop_modern()
    drawn = g.dry_run(NEXT_IDS).result
    with pytest.raises(kw.KnotwardenError, match="stop here"):
        g.execute(NEXT_IDS + '; g.inject(1).fail("stop here").iterate()', atomic=True)
    after = g.execute(NEXT_IDS)
    assert int(after["p"]) > int(drawn["p"]) and int(after["e"]) > int(drawn["e"])


# What a GraphSON file holds that the import cannot keep as written: each is
# named in the import's warning, never dropped or altered unsaid.
@pytest.mark.parametrize("lines,said,kept", [
    (['{"id":"1","label":"a","outE":{"k":[{"id":"9","inV":"2"},{"id":"9","inV":"1"}]}}', '{"id":"2","label":"a"}'],
     'skipped edges with an id already used in the file: 1 (e.g. line 1: edge "9")', [2, 1]),
    # Two copies that agree are one edge; the third, which differs, is the
    # one repeat (a single example).
    (['{"id":"1","outE":{"k":[{"id":"e","inV":"2"},{"id":"e","inV":"2"},{"id":"e","inV":"1"}]}}', '{"id":"2"}'],
     'skipped edges with an id already used in the file: 1 (e.g. line 1: edge "e")', [2, 1]),
    (['{"id":"1","label":7}'], 'vertex "1", label is not a string', [1, 0]),
    (['{"id":"1","label":"a","properties":[1,2]}'], 'vertex "1", properties are not an object', [1, 0]),
    (['{"id":"1","label":"a","outE":{"k":[{"id":"9","inV":"1","properties":"x"}]}}'],
     'edge "9", properties are not an object', [1, 1]),
])
def test_graphson_data_the_import_cannot_keep_is_reported(tmp_path, lines, said, kept):
    path = tmp_path / "odd.json"
    path.write_text("\n".join(lines) + "\n")
    for load in (lambda: kw.Graph.from_graphson(str(path)),
                 lambda: (g := kw.Graph(), g.import_graphson(str(path)))[0]):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            g = load()
        texts = [str(w.message) for w in seen if w.category is UserWarning]
        assert len(texts) == 1 and said in texts[0], texts
        assert counts(g) == kept


# A tag holding an id or a name of many MiB is refused as soon as it passes
# 1 MiB (the XML parser would read it again with every buffer); a long
# comment is no tag.
@pytest.mark.parametrize("body,refused", [
    ('<graph edgedefault="directed"><node id="{big}"/></graph>', True),
    ('<key id="d0" for="node" attr.name="{big}" attr.type="string"/><graph edgedefault="directed"/>', True),
    ('<graph edgedefault="directed"><node id="1"/><!--{big}--></graph>', False),
])
def test_graphml_ids_and_names_are_bounded_early(tmp_path, body, refused):
    path = tmp_path / "big.graphml"
    path.write_text('<?xml version="1.0"?><graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                    + body.replace("{big}", "x" * (2 << 20)) + '</graphml>')
    for load in (lambda: kw.Graph.from_graphml(str(path)), lambda: kw.Graph().import_graphml(str(path))):
        if refused:
            with pytest.raises(kw.KnotwardenError, match="a tag longer than 1 MiB"):
                load()
        else:
            load()


# An inE copy names its edge a second time: its properties count only where
# no outE copy stands, and a copy that disagrees is reported, never merged.
# Lines of the exports' plain shape and lines with other value types are
# read apart, so the file holds both.
INCONSISTENT_COPIES = [
    '{"id":"a","label":"p"}',
    '{"id":"b","label":"p","outE":{"k":[{"id":"1","inV":"a","properties":{"w":1.5}}]},'
    '"inE":{"k":[{"id":"2","outV":"a","properties":{"w":2.5,"s":"only in"}},'
    '{"id":"1","outV":"b","properties":{"w":9}},{"outV":"a","properties":{"w":3}}]}}',
    '{"id":"c","label":"p","inE":{"k":[{"id":"3","outV":"a","properties":{"w":{"@type":"g:Int32","@value":4}}},'
    '{"id":"1","outV":"a","properties":{"w":8}},{"id":"5","outV":"nowhere","properties":{"w":0}}]}}',
]
INCONSISTENT_EDGES = ('g.e().order().by(T.id).project("id", "from", "to", "props").by(T.id)'
                      '.by(__.out_v().id()).by(__.in_v().id()).by(__.value_map()).to_list()')


def test_graphson_in_copies_keep_their_properties_only_where_no_out_copy_stands(tmp_path):
    path = tmp_path / "copies.json"
    path.write_text("\n".join(INCONSISTENT_COPIES) + "\n")
    expected = [
        {"id": "1", "from": "b", "to": "a", "props": {"w": [1.5]}},
        {"id": "2", "from": "a", "to": "b", "props": {"w": [2.5], "s": ["only in"]}},
        {"id": "3", "from": "a", "to": "c", "props": {"w": [4]}},
        # Drawn past the file's largest id, 5 (an edge that was skipped).
        {"id": "6", "from": "a", "to": "b", "props": {"w": [3]}},
    ]
    said = ['edges whose inE copy disagrees with the outE copy (outE kept): 2',
            'skipped edges to a vertex that does not exist: 1']
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        loaded = kw.Graph.from_graphson(str(path))
    texts = [str(w.message) for w in seen if w.category is UserWarning]
    assert len(texts) == 1 and all(s in texts[0] for s in said), texts
    assert loaded.execute(INCONSISTENT_EDGES) == expected
    # From a script inside a unit: seen by the dry run and undone, kept by
    # the atomic run (on another graph: the id the dry run drew stays used).
    script = f'g.import_graphson("{path}"); {INCONSISTENT_EDGES}'
    g, other = kw.Graph(), kw.Graph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert g.dry_run(script).result == expected
        assert counts(g) == [0, 0]
        assert other.execute(script, atomic=True) == expected
    assert counts(other) == [3, 4]


# A file with enough in-copies that the import checks them on threads
# before their pass: the in-copies that disagree are reported in the order
# of their lines, and an edge only in-copies give goes in once, from the
# first, through from_graphson and a script's import in a dry run and in an
# atomic unit.
def many_in_copies_file(path):
    nodes, per_node = 17_000, 4
    wrong = {(3001, 1): "end", (9000, 0): "label", (16999, 3): "end"}
    outs = [[] for _ in range(nodes)]
    ins = [[] for _ in range(nodes)]
    for v in range(nodes):
        for k in range(per_node):
            e, to = v * per_node + k, (v * 7 + k * 3 + 1) % nodes
            outs[v].append(("k", {"id": str(e), "inV": str(to)}))
            how = wrong.get((v, k))
            other = str((v + 1) % nodes) if how == "end" else str(v)
            ins[to].append(("j" if how == "label" else "k", {"id": str(e), "outV": other}))
    # An edge only in-copies give, on line 5 and again on line 12000,
    # where its copy names another out-vertex.
    ins[4].append(("k", {"id": "only", "outV": "100"}))
    ins[11999].append(("k", {"id": "only", "outV": "101"}))
    # A skip, so that the report comes as a warning.
    outs[50].append(("k", {"id": "lost", "inV": "nowhere"}))
    lines, disagreeing = [], []
    for v in range(nodes):
        obj = {"id": str(v), "label": "p"}
        for key, copies in (("outE", outs[v]), ("inE", ins[v])):
            groups = {}
            for label, copy in copies:
                groups.setdefault(label, []).append(copy)
            obj[key] = groups
        for label, copy in ins[v]:
            if copy["id"] == "only" and copy["outV"] == "101":
                disagreeing.append((v + 1, "only"))
            elif copy["id"] != "only":
                e = int(copy["id"])
                source, k = divmod(e, per_node)
                if copy["outV"] != str(source) or label != "k":
                    disagreeing.append((v + 1, copy["id"]))
        lines.append(json.dumps(obj, separators=(",", ":")))
    path.write_text("\n".join(lines) + "\n")
    assert sum(len(i) for i in ins) >= 1 << 16
    return nodes, nodes * per_node + 1, disagreeing


def test_many_in_copies_are_checked_as_one_by_one(tmp_path):
    path = tmp_path / "copies.json"
    nodes, edges, disagreeing = many_in_copies_file(path)
    assert len(disagreeing) == 4
    said = ("edges whose inE copy disagrees with the outE copy (outE kept): 4 (e.g. "
            + "; ".join(f'line {line}: edge "{e}"' for line, e in disagreeing) + ")")
    only = 'g.e("only").project("from", "to").by(__.out_v().id()).by(__.in_v().id()).next()'
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        loaded = kw.Graph.from_graphson(str(path))
    texts = [str(w.message) for w in seen if w.category is UserWarning]
    assert len(texts) == 1 and said in texts[0], texts
    loaded.set_limits(unlimited=True)
    assert counts(loaded) == [nodes, edges]
    assert loaded.execute(only) == {"from": "100", "to": "4"}
    script = f'g.import_graphson("{path}"); [{COUNTS}, {only}]'
    g, other = kw.Graph(), kw.Graph()
    for graph in (g, other):
        graph.set_limits(unlimited=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert g.dry_run(script).result == [[nodes, edges], {"from": "100", "to": "4"}]
        assert counts(g) == [0, 0]
        assert other.execute(script, atomic=True) == [[nodes, edges], {"from": "100", "to": "4"}]
    assert counts(other) == [nodes, edges]


# Edges without ids wait for the end of the file and then go in together:
# they draw the ids after the largest the file gives, in file order, and
# the first of them a target graph's schema refuses is the one named, from
# from_graphml and from a script's import in a dry run and in atomic units.
WAITING_SCHEMA = {
    "mode": "open",
    "edges": {"link": {"schema": {"type": "object", "properties": {"w": {"type": "integer", "maximum": 100}}}}},
}


def waiting_edges_file(path, bad=()):
    rng = random.Random(72)
    nodes = 3000
    bad = dict(bad)
    edges = []
    for i in range(12_000):
        given = str(40_000 + i) if i % 1000 == 999 else None
        w = bad[i] if i in bad else rng.randrange(101)
        edges.append((given, rng.randrange(nodes), rng.randrange(nodes), w))
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
             '<key id="le" for="edge" attr.name="labelE" attr.type="string"/>\n'
             '<key id="w" for="edge" attr.name="w" attr.type="int"/>\n<graph edgedefault="directed">\n']
    parts += [f'<node id="{i}"/>\n' for i in range(nodes)]
    for given, s, d, w in edges:
        id_attr = f' id="{given}"' if given else ""
        parts.append(f'<edge{id_attr} source="{s}" target="{d}"><data key="le">link</data>'
                     f'<data key="w">{w}</data></edge>\n')
    parts.append("</graph></graphml>")
    path.write_text("".join(parts))
    given = [e for e in edges if e[0]]
    drawn = [e for e in edges if not e[0]]
    top = max(int(e[0]) for e in given)
    return [e[0] for e in given] + [str(top + 1 + i) for i in range(len(drawn))], given + drawn


def test_waiting_edges_draw_their_ids_in_file_order(tmp_path):
    path = tmp_path / "waiting.graphml"
    ids, edges = waiting_edges_file(path)
    ends = [[str(s) for _, s, _, _ in edges], [str(d) for _, _, d, _ in edges], [w for _, _, _, w in edges]]
    query = '[g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), g.e().values("w").to_list()]'
    g = kw.Graph.from_graphml(str(path), schema=WAITING_SCHEMA)
    g.set_limits(unlimited=True)
    assert g.execute("g.e().id().to_list()") == ids
    assert g.execute(query) == ends
    # Walks give the newest edge first.
    assert g.execute('g.v("5").out_e().id().to_list()') == [i for i, (_, s, _, _) in zip(ids, edges) if s == 5][::-1]

    imported = f'g.import_graphml("{path}"); '
    for dry in (True, False):
        other = kw.Graph()
        other.set_schema(WAITING_SCHEMA)
        other.set_limits(unlimited=True)
        if dry:
            assert other.dry_run(imported + "g.e().id().to_list()").result == ids
            assert counts(other) == [0, 0]
        else:
            assert other.execute(imported + "g.e().id().to_list()", atomic=True) == ids
            assert other.execute(query) == ends


def test_the_first_waiting_edge_refused_is_named(tmp_path):
    path = tmp_path / "waiting.graphml"
    waiting_edges_file(path, bad=[(7000, 500), (11_000, 600)])
    with pytest.raises(kw.KnotwardenError) as raised:
        kw.Graph.from_graphml(str(path), schema=WAITING_SCHEMA)
    message = str(raised.value)
    assert "500" in message and "600" not in message, message
    other = kw.Graph()
    other.set_schema(WAITING_SCHEMA)
    other.set_limits(unlimited=True)
    for run in (lambda s: other.dry_run(s), lambda s: other.execute(s, atomic=True)):
        with pytest.raises(kw.KnotwardenError) as raised:
            run(f'g.import_graphml("{path}"); g.v().count().next()')
        assert "500" in str(raised.value) and "600" not in str(raised.value)
        assert counts(other) == [0, 0]


# A repeated edge id is one skip, named once, wherever its copies stand
# (ids as texts, as numbers and typed), and whatever inE copies follow.
@pytest.mark.parametrize("eid", ["e", "7", 7, {"@type": "g:Int64", "@value": 7}])
@pytest.mark.parametrize("shape", ["other end", "same edge", "with inE copies", "self loop", "next vertex"])
@pytest.mark.parametrize("live", [False, True])
def test_a_repeated_graphson_edge_id_is_counted_once(tmp_path, eid, shape, live):
    out = lambda other: {"id": eid, "inV": other}  # noqa: E731
    vertices = {
        "other end": [{"id": "1", "outE": {"k": [out("2"), out("3")]}}, {"id": "2"}, {"id": "3"}],
        "same edge": [{"id": "1", "outE": {"k": [out("2")], "j": [out("2")]}}, {"id": "2"}],
        "with inE copies": [
            {"id": "1", "outE": {"k": [out("2"), out("3")]}},
            {"id": "2", "inE": {"k": [{"id": eid, "outV": "1"}]}},
            {"id": "3", "inE": {"k": [{"id": eid, "outV": "1"}]}},
        ],
        # (A copy that says the same as the first is no repeat: the same
        # edge written twice, dropped silently.)
        "self loop": [{"id": "1", "outE": {"k": [out("1")], "j": [out("1")]}, "inE": {"k": [{"id": eid, "outV": "1"}]}}],
        "next vertex": [{"id": "1", "outE": {"k": [out("2")]}}, {"id": "2", "outE": {"k": [out("1")]}}],
    }[shape]
    path = tmp_path / "dup.json"
    path.write_text("\n".join(json.dumps(v) for v in vertices) + "\n")
    g = kw.Graph()
    if live:
        g.execute('g.add_v("x").property(T.id, "x").as("a").add_e("k").to("a").property(T.id, "zz").iterate()')
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if live:
            g.import_graphson(str(path))
        else:
            g = kw.Graph.from_graphson(str(path))
    (warning,) = caught
    line = 2 if shape == "next vertex" else 1
    assert (
        f'- skipped edges with an id already used in the file: 1 (e.g. line {line}: edge "7")'.replace(
            '"7"', '"e"' if eid == "e" else '"7"'
        )
        in str(warning.message)
    )
    assert g.execute("g.e().count().next()") == (2 if live else 1)


def _graphson_file_with_repeats(path, deep_at=None, vertices=4_000, edges=70_000):
    """A GraphSON file of `edges` weighted edges, a few of them repeating an
    earlier id or ending nowhere, each written in both maps; the edge
    numbered `deep_at` holds a weight nested deeper than a graph stores,
    which the reader skips."""
    rng = random.Random(7)
    deep = "[" * 150 + "1" + "]" * 150
    maps = [({}, {}) for _ in range(vertices)]
    for e in range(edges):
        s, d = rng.randrange(vertices), rng.randrange(vertices)
        eid = str(rng.randrange(e)) if e > 0 and rng.random() < 0.01 else str(e)
        target = "nowhere" if rng.random() < 0.005 else str(d)
        weight = deep if e == deep_at else '{"@type":"g:Double","@value":%r}' % round(rng.random(), 6)
        label = "knows" if rng.random() < 0.7 else "likes"
        props = '"properties":{"weight":%s}' % weight
        maps[s][0].setdefault(label, []).append('{"id":"%s","inV":"%s",%s}' % (eid, target, props))
        if target != "nowhere":
            maps[d][1].setdefault(label, []).append('{"id":"%s","outV":"%s",%s}' % (eid, s, props))
    with open(path, "w") as f:
        for v, (out_e, in_e) in enumerate(maps):
            members = [f'"id":"{v}"', '"label":"person"']
            for key, groups in (("outE", out_e), ("inE", in_e)):
                if groups:
                    members.append(f'"{key}":{{' + ",".join(f'"{k}":[{",".join(c)}]' for k, c in groups.items()) + "}")
            f.write("{" + ",".join(members) + "}\n")


def _graphson_outcome(load):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = load()
    return graph, [str(w.message) for w in caught]


# A new graph's load puts its out-copies in on several threads, a long
# stretch at a time; an import into a live graph adds them one by one in
# its unit. Both give the same graph (in the same order), the same report
# and the same next drawn edge id, with repeated ids, ends that are
# missing, and a value skipped anywhere in the file.
@pytest.mark.parametrize("deep_at", [None, 0, 35_000, 69_999])
def test_a_new_graphs_load_places_its_edges_as_an_import_adds_them(tmp_path, deep_at):
    path = tmp_path / "edges.json"
    _graphson_file_with_repeats(path, deep_at)
    loaded, load_warnings = _graphson_outcome(lambda: kw.Graph.from_graphson(str(path)))
    into = kw.Graph()
    _, import_warnings = _graphson_outcome(lambda: into.import_graphson(str(path)))
    assert load_warnings == import_warnings
    assert "skipped edges to a vertex that does not exist" in load_warnings[0]
    assert ("nested too deeply" in load_warnings[0]) == (deep_at is not None)
    for g in (loaded, into):
        g.set_limits(unlimited=True)
    exported = [tmp_path / "loaded.json", tmp_path / "imported.json"]
    loaded.export_graphson(str(exported[0]))
    into.export_graphson(str(exported[1]))
    assert exported[0].read_bytes() == exported[1].read_bytes()
    add = 'g.add_e("later").from(g.v("1")).to(g.v("2")).id().next()'
    assert loaded.execute(add) == into.execute(add)
