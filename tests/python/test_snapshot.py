"""graph.save and Graph.load: packed snapshot files as a user meets them."""

import json
import os
import random
import re
import uuid
from pathlib import Path

import pytest

import knotwarden as kw


def test_save_and_load_round_trip(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    path = str(tmp_path / "modern.kpack")
    summary = g.save(path, name="first")
    assert list(summary) == ["commit_seq", "vertex_count", "edge_count"]
    assert summary["vertex_count"] == 6 and summary["edge_count"] == 6
    back = kw.Graph.load(path)
    query = "g.V().order().by(T.id).valueMap(true).toList()"
    assert back.execute(query) == g.execute(query)
    assert back.execute("g.E().count().next()") == 6
    assert back.execute('g.V("1").out("knows").values("name").order().toList()') == ["josh", "vadas"]


def test_every_value_kind_survives(tmp_path):
    g = kw.Graph()
    g.execute(
        'g.addV("thing").property("i", -7).property("f", 1.5).property("s", "text")'
        '.property("b", true).property("l", [1, "two", [3.0]]).property("m", #{a: 1, b: #{c: ()}}).iterate()'
    )
    path = str(tmp_path / "kinds.kpack")
    g.save(path)
    back = kw.Graph.load(path)
    query = "g.V().valueMap().toList()"
    assert back.execute(query) == g.execute(query)


def test_a_failed_save_leaves_the_old_file_and_no_temporary(tmp_path):
    path = tmp_path / "g.kpack"
    kw.Graph.tinkerpop_modern().save(str(path))
    before = path.read_bytes()
    g = kw.Graph()
    g.execute("g.addV('a').property('owner', g.V().next()).iterate()") if False else None
    with pytest.raises(kw.KnotwardenError):
        kw.Graph().save(str(tmp_path / "missing" / "g.kpack"))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["g.kpack"]


def test_damage_and_newer_versions_are_refused(tmp_path):
    path = tmp_path / "g.kpack"
    kw.Graph.tinkerpop_modern().save(str(path))
    good = path.read_bytes()
    cases = [
        (b"X" + good[1:], "not a packed snapshot (bad magic)"),
        (good[:8] + (2).to_bytes(4, "little") + good[12:], "Unsupported format version 2"),
        (good[:-1] + bytes([good[-1] ^ 1]), "trailer checksum mismatch"),
        (good[:100], "manifest truncated"),
    ]
    for data, text in cases:
        path.write_bytes(data)
        with pytest.raises(kw.KnotwardenError) as info:
            kw.Graph.load(str(path))
        assert text in str(info.value)
        assert path.read_bytes() == data


def test_memory_limit_refuses_a_snapshot_that_does_not_fit(tmp_path):
    path = str(tmp_path / "g.kpack")
    kw.Graph.tinkerpop_modern().save(path)
    with pytest.raises(kw.KnotwardenError) as info:
        kw.Graph.load(path, memory_limit=1)
    assert "memory limit" in str(info.value)
    assert kw.Graph.load(path, memory_limit=1 << 30).execute("g.V().count().next()") == 6
    with pytest.raises(kw.KnotwardenError):
        kw.Graph.load(str(tmp_path / "absent.kpack"))


def test_graph_source_file_reads_a_packed_snapshot_inside_the_file_root(tmp_path):
    kw.Graph.tinkerpop_modern().save(str(tmp_path / "m.KPACK"))
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    g = kw.Graph()
    assert g.execute('GraphSource::file("m.KPACK").v().has_label("person").count().next()', policy=root) == 4
    with pytest.raises(kw.PermissionDeniedError, match="GraphSource::file"):
        g.execute('GraphSource::file("../m.kpack")', policy=root)
    (tmp_path / "bad.kpack").write_bytes(b"not a snapshot")
    with pytest.raises(kw.KnotwardenError, match="not a packed snapshot"):
        g.execute('GraphSource::file("bad.kpack")', policy=root)


def test_scripts_export_snapshots_under_the_file_root_in_every_run_mode(tmp_path):
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    g = kw.Graph.tinkerpop_modern()
    message = g.execute('g.export_snapshot("m.kpack")', policy=root)
    assert message.startswith("Exported a snapshot to m.kpack (6 vertices, 6 edges, commit ")
    assert kw.Graph.load(str(tmp_path / "m.kpack")).execute("g.E().count().next()") == 6
    # A whole-script unit exports the committed state before it writes, and
    # refuses once it has written (its writes are not committed).
    assert g.execute('g.exportSnapshot("atomic.kpack"); g.add_v("extra").iterate(); 1', atomic=True,
                     policy=root) == 1
    with pytest.raises(kw.KnotwardenError, match="export_snapshot cannot run after this script's unit"):
        g.execute('g.add_v("extra").iterate(); g.exportSnapshot("refused.kpack")', atomic=True, policy=root)
    dry = g.dry_run('g.export_snapshot("dry.kpack")', policy=root)
    assert dry.result.startswith("Exported a snapshot to dry.kpack (7 vertices, 6 edges")
    with pytest.raises(kw.KnotwardenError, match="export_snapshot cannot run after this script's unit"):
        g.dry_run('g.v("1").drop().iterate(); g.export_snapshot("refused.kpack")', policy=root)
    assert g.execute("g.V().count().next()") == 7
    assert g.execute('GraphSource::file("atomic.kpack").v().count().next()', policy=root) == 6
    assert g.execute('GraphSource::file("dry.kpack").v().count().next()', policy=root) == 7
    with pytest.raises(kw.PermissionDeniedError, match="export_snapshot"):
        g.execute('g.export_snapshot("../out.kpack")', policy=root)
    read_only = kw.AccessPolicy.read_only().allow("read", "file").with_file_root(str(tmp_path))
    with pytest.raises(kw.PermissionDeniedError, match="export_snapshot"):
        g.execute('g.export_snapshot("ro.kpack")', policy=read_only)
    with pytest.raises(kw.KnotwardenError, match="^Error: Failed to write file 'missing/m.kpack': "):
        g.execute('g.export_snapshot("missing/m.kpack")', policy=root)
    assert sorted(os.listdir(tmp_path)) == ["atomic.kpack", "dry.kpack", "m.kpack"]


def test_save_and_load_follow_the_policy_and_its_file_root(tmp_path):
    inside = tmp_path / "root"
    inside.mkdir()
    root = kw.AccessPolicy.allow_all().with_file_root(str(inside))
    g = kw.Graph.tinkerpop_modern()
    assert g.save("m.kpack", policy=root)["vertex_count"] == 6
    assert (inside / "m.kpack").exists()
    assert kw.Graph.load("m.kpack", policy=root).execute("g.V().count().next()") == 6
    with pytest.raises(kw.PermissionDeniedError, match="outside the file root"):
        g.save("../out.kpack", policy=root)
    (inside / "away.kpack").symlink_to(tmp_path / "out.kpack")
    with pytest.raises(kw.PermissionDeniedError, match="outside the file root"):
        g.save("away.kpack", policy=root)
    g.save(str(tmp_path / "out.kpack"))
    with pytest.raises(kw.PermissionDeniedError, match="outside the file root"):
        kw.Graph.load("away.kpack", policy=root)
    read_only = kw.AccessPolicy.read_only().allow("read", "file").with_file_root(str(inside))
    with pytest.raises(kw.PermissionDeniedError, match="save"):
        g.save("ro.kpack", policy=read_only)
    assert kw.Graph.load("m.kpack", policy=read_only).execute("g.E().count().next()") == 6
    assert sorted(os.listdir(inside)) == ["away.kpack", "m.kpack"]
    with pytest.raises(TypeError, match="policy"):
        g.save("x.kpack", policy="everything")


def test_graph_source_file_takes_the_calling_graphs_memory_limit(tmp_path):
    big = kw.Graph()
    filler = "y" * 200
    big.execute('for i in 0..3000 { g.add_v("item").property("text", filler + i.to_string()).iterate(); }',
                {"filler": filler})
    big.save(str(tmp_path / "big.kpack"))
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    script = 'GraphSource::file("big.kpack").v().count().next()'
    assert kw.Graph(memory_limit=1 << 30).execute(script, policy=root) == 3000
    with pytest.raises(kw.KnotwardenError, match="memory"):
        kw.Graph(memory_limit=256 << 10).execute(script, policy=root)


def test_edge_ends_labels_and_keys_survive_every_id_length_across_chunks(tmp_path):
    # Ids on both sides of the 15 bytes an edge end's id is kept in while a
    # save encodes, counted in bytes (the "é" ids are 16); and about 1.7 MB
    # of filler records, with more keys than the encoder remembers as its
    # last ones, so that the vertices spread over two chunks of 1 MiB, each
    # with its own key table.
    ids = ["a", "x" * 15, "y" * 16, "é" * 8, "z" * 64, "0" * 14 + "é"]
    g = kw.Graph()
    g.execute(
        f"let ids = {json.dumps(ids, ensure_ascii=False)};"
        "for id in ids { g.add_v(\"end\").property(T.id, id).iterate(); }"
        "let k = 0;"
        "for a in ids { for b in ids {"
        "  g.add_e(\"l\" + (k % 11)).from(__.v(a)).to(__.v(b)).property(\"w\" + (k % 13), k).iterate(); k += 1; } }"
        "for i in 0..3000 { let t = g.add_v(\"filler\" + (i % 3));"
        "  for j in 0..12 { t = t.property(\"key\" + ((i + j) % 17), \"a value long enough to fill chunks \" + i); }"
        "  t.iterate(); }",
        atomic=True,
    )
    path = str(tmp_path / "ends.kpack")
    g.save(path)
    back = kw.Graph.load(path)
    edges = "g.E().project(\"out\", \"label\", \"in\", \"props\").by(__.out_v().id()).by(T.label).by(__.in_v().id()).by(__.value_map()).toList()"
    assert sorted(map(repr, back.execute(edges))) == sorted(map(repr, g.execute(edges)))
    assert len(back.execute(edges)) == len(ids) ** 2
    vertices = "g.V().order().by(T.id).valueMap(true).toList()"
    assert back.execute(vertices) == g.execute(vertices)


def test_more_edge_labels_and_number_keys_than_a_load_numbers_come_back_whole(tmp_path):
    # More distinct edge labels and keys of numbers than a load numbers for
    # its bulk insert (4,096), with long texts among them so that the edges
    # span several chunks: the first chunks go in as the bulk insert takes
    # them, the later ones, once the load's room is full, as records, some
    # turning part way through.
    g = kw.Graph()
    g.execute(
        "for i in 0..40 { g.add_v(\"n\").property(T.id, \"v\" + i).iterate(); }"
        "let pad = \"x\"; for k in 0..11 { pad += pad; }"
        "for i in 0..6000 {"
        "  let e = g.add_e(\"L\" + (i % 5000)).from(__.v(\"v\" + (i % 40))).to(__.v(\"v\" + ((i * 7) % 40)));"
        "  if i % 4 == 3 { e = e.property(\"pad\", pad + i); } else { e = e.property(\"k\" + (i % 4500), i); }"
        "  e.iterate(); }",
        atomic=True,
    )
    path = tmp_path / "texts.kpack"
    g.save(str(path))
    back = kw.Graph.load(str(path))
    for field in ("label()", "out_v().id()", "in_v().id()", "value_map()"):
        query = f"g.E().order().by(T.id).{field}.toList()"
        assert back.execute(query) == g.execute(query), field
    # The same file read by a script, in a whole-script unit and a dry run.
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    count = 'GraphSource::file("texts.kpack").e().has_label("L4999").count().next()'
    assert g.execute(count, atomic=True, policy=root) == 1
    assert g.dry_run(count, policy=root).result == 1
    assert back.execute('g.E().has("k4498", 4498).label().toList()') == ["L4498"]


def test_saves_reach_through_a_linked_folder_and_replace_a_linked_name_itself(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "via").symlink_to("real", target_is_directory=True)
    g = kw.Graph.tinkerpop_modern()
    everything = kw.AccessPolicy.allow_all()
    g.save(str(tmp_path / "via" / "m.kpack"))
    g.execute('g.add_v("extra").iterate()')
    assert g.execute('g.export_snapshot(p)', {"p": str(tmp_path / "via" / "a.kpack")},
                     atomic=True, policy=everything).startswith("Exported a snapshot to")
    g.dry_run('g.export_snapshot(p)', {"p": str(tmp_path / "via" / "d.kpack")}, policy=everything)
    assert sorted(os.listdir(real)) == ["a.kpack", "d.kpack", "m.kpack"]
    counts = [kw.Graph.load(str(real / n)).execute("g.V().count().next()") for n in ("m.kpack", "a.kpack", "d.kpack")]
    assert counts == [6, 7, 7]
    # A name that is a link is replaced as a name: what it pointed to stays.
    (tmp_path / "link.kpack").symlink_to(real / "m.kpack")
    before = (real / "m.kpack").read_bytes()
    kw.Graph().save(str(tmp_path / "link.kpack"))
    assert not (tmp_path / "link.kpack").is_symlink()
    assert (real / "m.kpack").read_bytes() == before
    assert kw.Graph.load(str(tmp_path / "link.kpack")).execute("g.V().count().next()") == 0


# ---- loads equal the graph saved, over generated shapes -------------------

VERTEX_DUMP = 'g.V().project("id", "label", "props").by(T.id).by(T.label).by(__.value_map()).toList()'
EDGE_DUMP = ('g.E().project("id", "label", "out", "in", "props").by(T.id).by(T.label)'
             '.by(__.out_v().id()).by(__.in_v().id()).by(__.value_map()).toList()')


def dump(run, source="g", bind=""):
    """Every element with its id, label, ends and properties, in an order
    of its own (the rows' texts sorted); `bind` is script text run first
    (the `let` that names `source`)."""
    return tuple(sorted(map(repr, run(bind + q.replace("g.", source + ".", 1)))) for q in (VERTEX_DUMP, EDGE_DUMP))


# A UUID property: the script's parameter `u`.
DRAWN_UUID = object()
UUID_PARAMS = {"u": uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")}


def literal(v):
    """A property value as the script spells it."""
    if v is DRAWN_UUID:
        return "u"
    if v is None:
        return "()"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return f"({v + 1} - 1)" if v == -2**63 else str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ", ".join(map(literal, v)) + "]"
    return "#{" + ", ".join(f"{json.dumps(k)}: {literal(x)}" for k, x in v.items()) + "}"


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 3 else 6)
    if kind == 0:
        return rng.choice([0, -1, 2**63 - 1, -2**63, rng.randrange(-10**12, 10**12)])
    if kind == 1:
        return rng.randrange(-4000, 4000) / 8
    if kind == 2:
        return rng.choice(["", "short", "a text longer than an inline one " * 2, "ünïcödé ✓", "x" * 15, "y" * 16])
    if kind == 3:
        return rng.random() < 0.5
    if kind == 4:
        return DRAWN_UUID
    if kind == 5:
        return rng.choice([1e300, -2.5e-300, 0.1])
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))] + [None]
    return {f"k{i}": random_value(rng, depth + 1) for i in range(rng.randrange(4))} | {"nothing": None}


def property_steps(props):
    return "".join(f'.property("{key}", {literal(value)})' for key, value in props.items())


def generated_graph_script(seed, vertices, edges):
    """A graph drawn from `seed`: ids of several kinds (numbers, long,
    non-ASCII) so that their stored order is neither the order they were
    added in nor that of their edges' ends; every value kind; edges with no
    property, with only a number, with several; custom and automatic edge
    ids; self-loops, edges repeating the ends of the one before, and a
    third of the vertices without edges."""
    rng = random.Random(seed)
    forms = [lambda i: str(rng.randrange(10**6)) + f"-{i}", lambda i: f"a-vertex-id-past-the-inline-bytes-{i}",
             lambda i: f"ëé-{i}", lambda i: str(i)]
    ids = [forms[rng.randrange(len(forms))](i) for i in range(vertices)]
    lines = []
    for i, vid in enumerate(ids):
        props = {f"p{k}": random_value(rng) for k in rng.sample(range(6), rng.randrange(4))}
        lines.append(f'g.add_v("{rng.choice(["person", "thing", "place"])}").property(T.id, {json.dumps(vid, ensure_ascii=False)})'
                     f"{property_steps(props)}.iterate();")
    linked = ids[: max(1, 2 * len(ids) // 3)]
    out = into = None
    for i in range(edges if ids else 0):
        if i % 5 == 0 and out is not None:
            pass  # the ends of the edge before: a multi-edge
        elif i % 7 == 0:
            out = into = rng.choice(linked)
        else:
            out, into = rng.choice(linked), rng.choice(linked)
        shape = i % 3
        props = {} if shape == 0 else {"w": rng.choice([i, i / 4])} if shape == 1 else \
            {f"q{k}": random_value(rng) for k in range(1 + rng.randrange(3))}
        edge_id = f'.property(T.id, "e{rng.randrange(10**6)}-{i}")' if rng.random() < 0.5 else ""
        lines.append(f'g.add_e("{rng.choice(["knows", "made", "x"])}").from(__.v({json.dumps(out, ensure_ascii=False)}))'
                     f'.to(__.v({json.dumps(into, ensure_ascii=False)})){edge_id}{property_steps(props)}.iterate();')
    return "\n".join(lines)


def write_many_chunks_graphml(path, vertices=16_000, edges=60_000):
    """Vertices and edges enough for several chunks of each: ends drawn
    across the whole id order, each end pair repeated six times, every
    tenth edge a self-loop, half the edges with ids of their own, and the
    three shapes of edge properties."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                '<key id="labelV" for="node" attr.name="labelV" attr.type="string"/>'
                '<key id="age" for="node" attr.name="age" attr.type="long"/>'
                '<key id="note" for="node" attr.name="note" attr.type="string"/>'
                '<key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>'
                '<key id="w" for="edge" attr.name="w" attr.type="double"/>'
                '<key id="s" for="edge" attr.name="s" attr.type="string"/>'
                '<key id="n" for="edge" attr.name="n" attr.type="long"/>'
                '<graph edgedefault="directed">')
        f.writelines(f'<node id="v{i}"><data key="labelV">n{i % 3}</data><data key="age">{i % 90}</data>'
                     f'<data key="note">a note long enough that the vertices fill several chunks, and longer still: {i}</data></node>'
                     for i in range(vertices))
        for i in range(edges):
            a = i * 7919 % vertices
            b = a if i % 10 == 0 else (i * 104729 + 13) % vertices
            own_id = f' id="edge-{i}"' if i % 2 else ""
            props = ["", f'<data key="w">{i / 8}</data>',
                     f'<data key="s">a text on edge {i} to fill chunks</data><data key="n">{i}</data>'][i % 3]
            f.write(f'<edge{own_id} source="v{a}" target="v{b}"><data key="labelE">l{i % 3}</data>{props}</edge>')
        f.write("</graph></graphml>")


def chunks_per_segment(path):
    """The chunk count in each segment's header, by segment kind."""
    data = Path(path).read_bytes()
    counts = {"vertex": [], "edge": []}
    at = 16
    for _ in range(int.from_bytes(data[12:16], "little")):
        kind, length = data[at], int.from_bytes(data[at + 1:at + 9], "little")
        if kind in (3, 4):
            counts["vertex" if kind == 3 else "edge"].append(int.from_bytes(data[at + 9 + 32:at + 9 + 36], "little"))
        at += 9 + length
    return counts


def script_built(script):
    def build(tmp_path):
        g = kw.Graph()
        if script:
            g.execute(script, UUID_PARAMS, atomic=True)
        return g
    return build


def many_chunks(tmp_path):
    write_many_chunks_graphml(tmp_path / "many.graphml")
    return kw.Graph.from_graphml(str(tmp_path / "many.graphml"))


def exported_elements(g, path):
    """The graph's GraphML export as its key, node and edge elements,
    sorted: the whole graph compared at the exporter's speed."""
    g.export_graphml(str(path))
    text = Path(path).read_text(encoding="utf-8")
    return sorted(re.findall(r"<key\b[^>]*>|<node\b(?:[^>]*/>|.*?</node>)|<edge\b(?:[^>]*/>|.*?</edge>)", text, re.S))


# What a script reads of the large graph: counts, and sums over every
# element's properties and ends.
AGGREGATES = ('[{source}.V().count().next(), {source}.E().count().next(), {source}.V().values("age").sum().next(),'
              ' {source}.E().values("n").sum().next(), {source}.E().values("w").sum().next(),'
              ' {source}.V().local(__.out_e().count()).sum().next(), {source}.E().has_label("l1").count().next()]')

# (name, builder, compared in full through every road): the large graph's
# element by element dump through a script takes long under the
# sanitizers, so it is compared by its export after Graph.load and by
# aggregates through scripts; the small ones are compared in full on every
# road.
LOAD_CASES = [("empty", script_built(""), True),
              ("vertices without edges", script_built(generated_graph_script(1, 12, 0)), True)] + [
    (f"seed {seed}, {v} vertices, {e} edges", script_built(generated_graph_script(seed, v, e)), True)
    for seed, (v, e) in enumerate([(1, 9), (2, 30), (30, 120), (90, 400)], start=2)
] + [("several chunks of each kind", many_chunks, False)]


@pytest.mark.parametrize("name,build,in_full", LOAD_CASES, ids=[c[0] for c in LOAD_CASES])
def test_a_loaded_snapshot_is_the_graph_saved(tmp_path, name, build, in_full):
    g = build(tmp_path)
    g.set_limits(unlimited=True)
    g.save(str(tmp_path / "g.kpack"))
    if not in_full:
        counts = chunks_per_segment(tmp_path / "g.kpack")
        assert sum(counts["vertex"]) >= 2 and sum(counts["edge"]) >= 2, counts
    back = kw.Graph.load(str(tmp_path / "g.kpack"))
    back.set_limits(unlimited=True)
    assert exported_elements(back, tmp_path / "back.graphml") == exported_elements(g, tmp_path / "saved.graphml")
    # A script reads the file the same way, inside a unit and a dry run too.
    # The file is bound to a name once: each GraphSource::file call loads
    # it again, and the aggregates read it seven times.
    root = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path))
    reader = kw.Graph()
    reader.set_limits(unlimited=True)
    bind = 'let file = GraphSource::file("g.kpack"); '
    roads = [(back.execute, "g", ""), (lambda q: reader.execute(q, atomic=True, policy=root), "file", bind),
             (lambda q: reader.dry_run(q, policy=root).result, "file", bind)]
    if in_full:
        assert [dump(run, on, first) for run, on, first in roads] == [dump(g.execute)] * 3
    else:
        saved = g.execute(AGGREGATES.format(source="g"))
        assert [run(first + AGGREGATES.format(source=on)) for run, on, first in roads] == [saved] * 3


CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "packed_snapshot"


def test_files_written_by_earlier_builds_still_load():
    # Files saved by earlier builds (the loader's fuzz corpus): the modern
    # graph, every value kind, an empty graph, and the generated shapes of
    # seed 11 (self-loops, multi-edges, vertices without edges).
    modern = kw.Graph.load(str(CORPUS / "modern.kpack"))
    assert modern.execute("g.V().order().by(T.id).valueMap(true).toList()") == \
        kw.Graph.tinkerpop_modern().execute("g.V().order().by(T.id).valueMap(true).toList()")
    ends = 'g.E().order().by(T.id).project("id", "out", "label", "in").by(T.id).by(__.out_v().id()).by(T.label).by(__.in_v().id()).toList()'
    def rows(g):
        return [(e["id"], e["out"], e["label"], e["in"]) for e in g.execute(ends)]
    assert rows(modern) == [
        ("0", "1", "knows", "2"), ("1", "1", "created", "3"), ("2", "1", "knows", "4"),
        ("3", "4", "created", "3"), ("4", "4", "created", "5"), ("5", "6", "created", "3")]
    values = kw.Graph.load(str(CORPUS / "values.kpack"))
    assert values.execute("g.V().order().by(T.id).valueMap(true).toList()") == [
        {"id": "1", "label": "a", "l": [[1, "x", {"k": 2.5}]]}, {"id": "2", "label": "b"}]
    assert rows(values) == [("1", "2", "r", "1")]
    empty = kw.Graph.load(str(CORPUS / "empty.kpack"))
    assert empty.execute("[g.V().count().next(), g.E().count().next()]") == [0, 0]
    shapes = kw.Graph()
    shapes.execute(generated_graph_script(11, 14, 40), UUID_PARAMS, atomic=True)
    assert dump(kw.Graph.load(str(CORPUS / "shapes.kpack")).execute) == dump(shapes.execute)
