"""Repair into a new directory from Python: a healthy store repairs
losslessly; a store whose WAL was damaged opens in maintenance mode and
repairs into a new store that holds every commit before the damage, with a
report of what was lost; the damaged store's files never change."""

import os

import pytest

from store_files import add, file_bytes, flip_byte, numbers


def test_a_healthy_store_repairs_losslessly(kw, tmp_path):
    with kw.Store.create(str(tmp_path / "s")) as store:
        for i in range(1, 6):
            add(store.graph, i)
        store.mark("five")
        r = store.repair_to(str(tmp_path / "r"))
        assert list(r) == ["commit_seq", "lossless", "marks_not_carried", "lineage_approximate_before", "report"]
        assert r["commit_seq"] == 5 and r["lossless"] and r["lineage_approximate_before"] is None
        assert r["marks_not_carried"] == [{"name": "five", "commit_seq": 5}]
        junk = tmp_path / "junk"
        junk.mkdir()
        (junk / "x").write_text("x")
        with pytest.raises(kw.KnotwardenError):
            store.repair_to(str(junk))
        assert os.listdir(str(junk)) == ["x"]
        with pytest.raises(kw.KnotwardenError) as e:
            store.repair_to(str(tmp_path / "s" / "inner"))
        assert "inside the store" in str(e.value)
        source_id = store.store_id
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert numbers(repaired.graph) == [1, 2, 3, 4, 5]
        assert repaired.store_id != source_id and repaired.marks() == []


def test_a_damaged_wal_repairs_up_to_the_damage(kw, tmp_path):
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        for i in range(1, 4):
            add(store.graph, i)
        store.checkpoint()
        for i in range(4, 9):
            add(store.graph, i)
    wal = os.path.join(s_path, "wal")
    last = os.path.join(wal, sorted(os.listdir(wal))[-1])
    flip_byte(last, 0.6)
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        before = file_bytes(s_path)
        r = damaged.repair_to(str(tmp_path / "r"))
        assert not r["lossless"] and 3 <= r["commit_seq"] < 8
        n = r["commit_seq"]
        lost = "  lost      commit 8\n" if n == 7 else "  lost      commits %d..=8\n" % (n + 1)
        assert r["report"].startswith("Repaired store %s at commit %d (graph " % (tmp_path / "r", n))
        assert "): DATA LOST OR DIVERGED, see below\n" in r["report"] and lost in r["report"]
        assert file_bytes(s_path) == before
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert numbers(repaired.graph) == list(range(1, r["commit_seq"] + 1))
        assert repaired.verify()["ok"]
        add(repaired.graph, 100)


def test_a_damaged_chunk_comes_from_an_older_snapshot_plus_the_wal(kw, tmp_path):
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        for i in range(1, 4):
            add(store.graph, i)
        store.checkpoint()
        store.graph.execute('for i in 4..7 { g.add_v("item").property("n", i).iterate(); }', atomic=True)
        newest = store.checkpoint()["commit_seq"]
        add(store.graph, 7)
    snap = os.path.join(s_path, "snapshots", "%020d" % newest)
    seg = os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0])
    flip_byte(seg, 0.5)
    before = file_bytes(s_path)
    with kw.Store.open(s_path) as damaged:
        r = damaged.repair_to(str(tmp_path / "r"))
    assert file_bytes(s_path) == before
    assert r["lossless"] and r["commit_seq"] == newest + 1, r["report"]
    assert "): nothing lost\n" in r["report"]
    line = [x for x in r["report"].splitlines() if x.startswith("  repaired  vertex ids ")]
    assert len(line) == 1 and line[0].endswith(
        "of snapshot %d (6 elements) from snapshot 3 plus the WAL" % newest), r["report"]
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert sorted(numbers(repaired.graph)) == list(range(1, 8))
        assert repaired.verify()["ok"]
