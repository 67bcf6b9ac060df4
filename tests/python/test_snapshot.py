"""graph.save and Graph.load: packed snapshot files as a user meets them."""

import json
import os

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
    with pytest.raises(kw.KnotwardenError, match="Snapshot 'missing/m.kpack'"):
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
