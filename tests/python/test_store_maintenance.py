"""Store maintenance from Python: checkpoint, snapshots after a reopen,
verify on a healthy and a damaged store, the damage list and the freeze
under both damage policies, and prune."""

import os
import struct

import pytest


def add(g, i):
    g.execute("g.add_v(\"item\").property(\"n\", n).iterate()", {"n": i})


def count(g):
    return g.execute("g.v().count().next()")


def flip_middle_byte(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[len(data) // 2] ^= 0x10
        f.seek(0)
        f.write(bytes(data))


def segment_of(store_path, commit):
    snap = os.path.join(store_path, "snapshots", "%020d" % commit)
    return os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0])


def test_checkpoint_names_and_repeats(kw, tmp_path):
    with kw.Store.create(str(tmp_path / "s")) as store:
        add(store.graph, 1)
        first = store.checkpoint()
        assert list(first) == ["commit_seq", "name", "created_at", "last_commit_at", "vertex_count", "edge_count"]
        assert first["commit_seq"] == 1 and first["name"] == "" and first["vertex_count"] == 1
        assert store.checkpoint(None) == first
        assert store.checkpoint("") == first
        with pytest.raises(kw.KnotwardenError) as e:
            store.checkpoint("b")
        assert e.value.cause == "snapshot_exists"
        add(store.graph, 2)
        named = store.checkpoint(name="a")
        assert store.checkpoint("a") == named
        with pytest.raises(kw.KnotwardenError) as e:
            store.checkpoint("b")
        assert e.value.cause == "snapshot_exists" and "(named a)" in str(e.value)
        add(store.graph, 3)
        with pytest.raises(kw.KnotwardenError) as e:
            store.checkpoint("a")
        assert e.value.cause == "name_taken"
        with pytest.raises(kw.KnotwardenError) as e:
            store.checkpoint("é" * 128)
        assert e.value.cause == "name_too_long"
        assert store.checkpoint("x" * 255)["name"] == "x" * 255
        with pytest.raises(TypeError):
            store.checkpoint(5)
        assert [s["commit_seq"] for s in store.snapshots()] == [0, 1, 2, 3]
    with pytest.raises(kw.KnotwardenError) as e:
        store.checkpoint()
    assert e.value.cause == "closed"


def test_a_checkpoint_shortens_the_next_replay(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        for i in range(8):
            add(store.graph, i)
        g = store.graph
        # A commit inside an atomic script is journalled like any other.
        g.execute("g.add_v(\"item\").property(\"n\", 8).iterate()", atomic=True)
        store.checkpoint("nine")
        add(store.graph, 9)
    with kw.Store.open(path) as again:
        assert count(again.graph) == 10
        assert again.open_report()["commits_replayed"] == 1
        report = again.verify()
        assert report == {"ok": True, "problems": [], "notes": []}
        assert again.damage_found == [] and again.frozen_by_damage is False
        assert again.maintenance is None


@pytest.mark.parametrize("policy", ["maintenance", "continue"])
def test_verify_records_damage_and_the_policy_decides(kw, tmp_path, policy):
    path = str(tmp_path / "s")
    with kw.Store.create(path, on_damage=policy) as store:
        add(store.graph, 1)
        store.checkpoint()
        flip_middle_byte(segment_of(path, 1))
        report = store.verify()
        assert report["ok"] is False
        assert report["problems"][0].startswith("snapshots/%020d: " % 1)
        [entry] = store.damage_found
        assert list(entry) == ["found_by", "at", "problems"]
        assert entry["found_by"] == "verify" and entry["problems"] == report["problems"]
        assert store.frozen_by_damage is (policy == "maintenance")
        if policy == "maintenance":
            with pytest.raises(kw.CommitRejectedError):
                add(store.graph, 2)
            with pytest.raises(kw.CommitRejectedError):
                store.graph.execute("g.add_v(\"x\").iterate()", atomic=True)
            with pytest.raises(kw.KnotwardenError) as e:
                store.checkpoint()
            assert "found damage on disk" in str(e.value)
            # A dry run commits nothing, so the freeze does not refuse it.
            store.graph.dry_run("g.add_v(\"x\").iterate()")
        else:
            add(store.graph, 2)
            assert count(store.graph) == 2
        store.verify()
        assert len(store.damage_found) == 2


def test_prune_keeps_the_two_newest_snapshots(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        commits = []
        for i in range(4):
            for j in range(3):
                add(store.graph, i * 10 + j)
            if i == 1:
                store.mark("six")
            commits.append(store.checkpoint()["commit_seq"])
        assert commits == [3, 6, 9, 12]
        nothing = store.prune(2)
        assert nothing == {"kept_from": 0, "snapshots_removed": [], "segments_removed": [], "marks_unreachable": []}
        report = store.prune(1000)
        assert list(report) == ["kept_from", "snapshots_removed", "segments_removed", "marks_unreachable"]
        assert report["kept_from"] == 9
        assert report["snapshots_removed"] == [0, 3, 6]
        assert report["marks_unreachable"] == ["six"]
        assert [s["commit_seq"] for s in store.snapshots()] == [9, 12]
        assert store.marks() == []
        assert not os.path.exists(os.path.join(path, "INTENT"))
        assert store.verify()["ok"] is True
        with pytest.raises(kw.KnotwardenError) as e:
            store.mark("six")
        assert e.value.cause == "name_taken" and "a prune removed" in str(e.value)
        with pytest.raises(TypeError):
            store.prune("x")
    with kw.Store.open(path) as again:
        assert count(again.graph) == 12


def test_prune_refuses_a_damaged_kept_snapshot(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path, on_damage="continue") as store:
        for i in range(3):
            add(store.graph, i)
            store.checkpoint()
        flip_middle_byte(segment_of(path, 3))
        before = sorted(os.listdir(os.path.join(path, "snapshots")))
        with pytest.raises(kw.KnotwardenError) as e:
            store.prune(3)
        assert e.value.cause == "kept_snapshot_damaged" and "nothing was removed" in str(e.value)
        assert sorted(os.listdir(os.path.join(path, "snapshots"))) == before
        assert not os.path.exists(os.path.join(path, "INTENT"))


def test_every_new_member_of_a_closed_store_refuses(kw, tmp_path):
    store = kw.Store.create(str(tmp_path / "s"))
    store.close()
    for call in (lambda: store.verify(), lambda: store.prune(0), lambda: store.damage_found,
                 lambda: store.frozen_by_damage, lambda: store.maintenance, lambda: store.checkpoint()):
        with pytest.raises(kw.KnotwardenError) as e:
            call()
        assert e.value.cause == "closed"


def test_a_damaged_store_opens_read_only_in_maintenance_mode(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        for i in range(6):
            add(store.graph, i)
    wal = os.path.join(path, "wal")
    [segment] = os.listdir(wal)
    flip_middle_byte(os.path.join(wal, segment))
    with kw.Store.open(path) as store:
        text = store.maintenance
        # The damaged record costs its own commit; the records after it are
        # found again, and the readable state holds them.
        assert text.startswith("1 damaged item(s); readable state: snapshot 0 + WAL at commit 6; "
                               "a repair LOSES data (see the items without a donor)\n"), text
        assert "  DAMAGE wal/" + segment in text and "\n  note: the open found damage: " in text
        lost = int(text.split("; commit ")[1].split(";")[0])
        assert ("; commit %d; no donor: LOST\n" % lost) in text
        assert sorted(store.graph.execute('g.v().values("n").to_list()')) == [i for i in range(6) if i != lost - 1]
        readable = count(store.graph)
        assert readable == 5
        with pytest.raises(kw.CommitRejectedError) as e:
            add(store.graph, 7)
        assert "maintenance" in str(e.value)
        with pytest.raises(kw.KnotwardenError) as e:
            store.checkpoint()
        assert "maintenance mode" in str(e.value)
        with pytest.raises(kw.KnotwardenError):
            kw.Store.open(path)
        assert store.verify()["ok"] is False
        assert [d["found_by"] for d in store.damage_found] == ["open"] and store.frozen_by_damage is False
    # The open changed nothing: the next one finds the same.
    with kw.Store.open(path) as again:
        assert again.maintenance == text


def test_the_maintenance_report_names_a_donor_for_a_damaged_newest_snapshot(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        for i in range(3):
            add(store.graph, i)
        older = store.checkpoint()["commit_seq"]
        store.graph.execute("g.add_v(\"item\").iterate(); g.add_v(\"item\").iterate()", atomic=True)
        newest = store.checkpoint()["commit_seq"]
    flip_middle_byte(segment_of(path, newest))
    with kw.Store.open(path) as store:
        text = store.maintenance
        first = text.splitlines()[0]
        assert first.endswith("a repair loses nothing"), text
        assert ("  DAMAGE snapshots/%020d/v-" % newest) in text
        assert ("; donor: snapshot %d plus the WAL up to commit %d\n" % (older, newest)) in text
        # The intact parts, the older snapshot and the WAL give the whole
        # graph, read-only.
        assert count(store.graph) == 5
        assert store.graph.dry_run("g.add_v(\"x\").iterate()") is not None
        with pytest.raises(kw.CommitRejectedError):
            store.graph.execute("g.add_v(\"x\").iterate()", atomic=True)


def test_both_root_copies_unreadable_open_in_maintenance_mode(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        add(store.graph, 1)
        store.checkpoint()
    for name in ("GRAPH", "GRAPH.copy"):
        with open(os.path.join(path, name), "wb") as f:
            f.write(b"not a root file")
    with kw.Store.open(path) as store:
        assert store.maintenance.startswith("1 damaged item(s); readable state: snapshot 1 + WAL at commit 1; ")
        assert count(store.graph) == 1
        with pytest.raises(kw.CommitRejectedError):
            add(store.graph, 2)


def test_compaction_advice_and_compact_of_a_directory_store(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        for i in range(4):
            add(store.graph, i)
            store.checkpoint()
        small = store.compaction_advice()
        assert small["decided_by"] == "total_bytes"
        assert small["reason"] == "the store is smaller than the minimum of 64.0 MiB"
        advice = store.compaction_advice(min_ratio=0, min_reclaimable=0, min_size=0)
        assert list(advice) == ["recommended", "reason", "decided_by", "compactable", "total_bytes", "live_bytes",
                                "garbage_bytes", "garbage_ratio", "prune_bytes", "prune_first", "reclaimable_bytes",
                                "space_needed", "free_space", "marks_unreachable"]
        assert advice["recommended"] is True and advice["decided_by"] == "thresholds_met"
        assert advice["compactable"] is False and advice["garbage_bytes"] == 0 and advice["free_space"] is None
        assert advice["total_bytes"] == advice["live_bytes"] > advice["prune_bytes"] > 0
        assert advice["reclaimable_bytes"] == advice["prune_bytes"] and advice["prune_first"] is True
        assert advice["reason"].startswith("compact() (a prune for a directory store) would give back ")
        assert "of it by pruning old snapshots and WAL" in advice["reason"]
        for bad in (1.5, -0.1, float("nan")):
            with pytest.raises(ValueError, match=r"min_ratio must be within 0\.0\.\.=1\.0"):
                store.compaction_advice(min_ratio=bad)
        with pytest.raises(TypeError):
            store.compaction_advice(0.5)
        report = store.compact()
        assert report == {"snapshots_removed": [0, 1, 2], "segments_removed": report["segments_removed"],
                          "marks_unreachable": [], "compacted": False, "bytes_before": None, "bytes_after": None,
                          "bytes_freed": advice["prune_bytes"]}
        # What the prune gave back is told, though no file was rewritten.
        assert report["bytes_freed"] > 0
        assert [s["commit_seq"] for s in store.snapshots()] == [3, 4]
        after = store.compaction_advice(min_ratio=0, min_reclaimable=0, min_size=0)
        assert after["decided_by"] == "reclaimable_bytes" and after["prune_bytes"] == 0
        assert after["reason"] == "compact() (a prune for a directory store) would give back 0 B (below the minimum of 0 B)"
        flip_middle_byte(segment_of(path, 4))
        store.verify()
        frozen = store.compaction_advice(min_size=0)
        assert frozen["decided_by"] == "not_writable" and frozen["recommended"] is False
        assert frozen["reason"].startswith("the store cannot change now: The store ")
        with pytest.raises(kw.KnotwardenError):
            store.compact()


def test_compact_of_a_single_file_store(kw, tmp_path):
    path = str(tmp_path / "s.kvault")
    with kw.Store.create(path) as store:
        for i in range(6):
            add(store.graph, i)
            store.checkpoint()
        store.mark("kept")
        advice = store.compaction_advice(min_ratio=0, min_reclaimable=1, min_size=0)
        assert advice["compactable"] is True and advice["recommended"] is True, advice["reason"]
        assert advice["total_bytes"] == os.path.getsize(path)
        assert advice["garbage_bytes"] == advice["total_bytes"] - advice["live_bytes"] > 0
        assert 0 < advice["space_needed"] <= advice["live_bytes"]
        assert isinstance(advice["free_space"], int) and advice["free_space"] > 0
        assert advice["reason"].startswith("a compaction would give back ")
        inode = os.stat(path).st_ino
        report = store.compact()
        assert report["compacted"] is True and report["snapshots_removed"] == [0, 1, 2, 3, 4]
        assert report["bytes_before"] > report["bytes_after"] == os.path.getsize(path)
        assert report["bytes_freed"] == report["bytes_before"] - report["bytes_after"]
        assert os.stat(path).st_ino != inode
        # The new file is still this store's: a second open is refused, and
        # commits go on into it, in an atomic unit and a dry run too.
        with pytest.raises(kw.KnotwardenError, match="in use"):
            kw.Store.open(path)
        add(store.graph, 6)
        store.graph.execute("g.add_v(\"item\").iterate(); g.add_v(\"item\").iterate()", atomic=True)
        store.graph.dry_run("g.add_v(\"item\").iterate()")
        assert count(store.graph) == 9
        assert store.verify()["ok"] is True
    with kw.Store.open(path) as store:
        assert count(store.graph) == 9
        assert [m["name"] for m in store.marks()] == ["kept"]
        assert store.verify()["ok"] is True


def test_a_damaged_single_file_store_opens_in_maintenance_mode(kw, tmp_path):
    path = str(tmp_path / "s.kvault")
    with kw.Store.create(path) as store:
        for i in range(6):
            add(store.graph, i)
    # A record between the two newest tables made unreadable, and the newest
    # table too: the open falls back to the older table, and its replay stops
    # short of the table a HEAD names, written after those records were
    # durable. Bytes after the last record alone would be a torn tail.
    data = bytearray(open(path, "rb").read())
    heads = sorted((struct.unpack_from("<QQQ", data, slot + 8) for slot in (4096, 8192)
                    if data[slot:slot + 8] == b"KNWDHEAD"), reverse=True)
    assert len(heads) == 2, heads
    (_, newest, newest_length), (_, older, older_length) = heads
    assert older + older_length < newest and data[older + older_length:older + older_length + 4] == b"KNFR"
    data[older + older_length] ^= 0xFF
    data[newest + newest_length - 1] ^= 0xFF
    open(path, "wb").write(bytes(data))
    before = open(path, "rb").read()
    with kw.Store.open(path) as store:
        text = store.maintenance
        assert text.startswith("1 damaged item(s); readable state: "), text
        assert "the container is damaged: " in text and "\n  note: the open found damage: " in text
        assert count(store.graph) == 6
        with pytest.raises(kw.CommitRejectedError) as e:
            add(store.graph, 7)
        assert "maintenance" in str(e.value)
        with pytest.raises(kw.CommitRejectedError):
            store.graph.execute("g.add_v(\"item\").iterate()", atomic=True)
        with pytest.raises(kw.KnotwardenError, match="maintenance mode"):
            store.checkpoint()
        with pytest.raises(kw.KnotwardenError, match="maintenance mode"):
            store.compact()
        with pytest.raises(kw.KnotwardenError):
            kw.Store.open(path)
    # The open changed nothing, and the next one finds the same.
    assert open(path, "rb").read() == before
    with kw.Store.open(path) as again:
        assert again.maintenance == text
