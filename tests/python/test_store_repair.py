"""Repair into a new directory from Python: a healthy store repairs
losslessly; a store whose WAL was damaged opens in maintenance mode and
repairs into a new store that holds every commit before the damage, with a
report of what was lost; the damaged store's files never change."""

import os
import shutil
import struct
import subprocess
import sys
import time

import pytest

from store_files import add, crc32c, file_bytes, flip_byte, numbers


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


def test_a_damaged_wal_record_loses_only_its_commit(kw, tmp_path):
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        for i in range(1, 4):
            add(store.graph, i)
        store.checkpoint()
        for i in range(4, 9):
            add(store.graph, i)
    committed_by = int(time.time() * 1_000_000)
    time.sleep(0.05)
    wal = os.path.join(s_path, "wal")
    last = os.path.join(wal, sorted(os.listdir(wal))[-1])
    flip_byte(last, 0.6)
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        before = file_bytes(s_path)
        r = damaged.repair_to(str(tmp_path / "r"))
        assert file_bytes(s_path) == before
    # The records after the damaged one are found again and replayed.
    assert not r["lossless"] and r["commit_seq"] == 8, r["report"]
    lost = [x for x in r["report"].splitlines() if x.startswith("  lost ")]
    assert len(lost) == 1 and lost[0].startswith("  lost      commit "), r["report"]
    gone = int(lost[0].split()[-1])
    assert 4 <= gone <= 8
    assert r["report"].startswith("Repaired store %s at commit 8 (graph " % (tmp_path / "r"))
    assert "): DATA LOST OR DIVERGED, see below\n" in r["report"]
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert numbers(repaired.graph) == [n for n in range(1, 9) if n != gone]
        assert repaired.verify()["ok"]
        # The replayed commits keep the times they were made at.
        assert 0 < repaired.snapshots()[-1]["last_commit_at"] <= committed_by
        add(repaired.graph, 100)


def frame_offsets(segment):
    """(commit_seq, offset, length) of each record frame of a WAL segment."""
    with open(segment, "rb") as f:
        data = f.read()
    out, at = [], 64
    while at + 25 <= len(data) and data[at:at + 4] == b"WWNK":
        length, seq = struct.unpack_from("<IQ", data, at + 4)
        out.append((seq, at, 25 + length))
        at += 25 + length
    return out


@pytest.mark.parametrize("hole", [b"\0", b"\xa5"], ids=["zeros", "garbage"])
def test_a_hole_in_the_last_write_keeps_the_state_before_it(kw, tmp_path, hole):
    """The sector a write began in never reached the disk (zeros of the
    grow-ahead, or garbage) while the later sectors of that write did: the
    records after the hole were never acknowledged, so the maintenance view
    and the repair hold the commits before it, a state the store had."""
    s_path = str(tmp_path / "s")
    # Nine commits, then the process ends with no close, as at a power loss.
    script = ("import os, knotwarden as kw\n"
              "s = kw.Store.create(%r, checkpoint_threshold=0)\n"
              "for i in range(9):\n"
              "    s.graph.execute('g.add_v(\"item\").property(\"n\", n).property(\"pad\", p).iterate()',"
              " {'n': i, 'p': 'x' * 150})\n"
              "os._exit(0)\n") % s_path
    subprocess.run([sys.executable, "-c", script], check=True)
    wal = os.path.join(s_path, "wal")
    segment = os.path.join(wal, sorted(os.listdir(wal))[-1])
    frames = frame_offsets(segment)
    start = next(at for seq, at, _ in frames if seq == 4)  # the commit of n = 3
    end = (start // 512 + 1) * 512
    assert any(at >= end for _, at, _ in frames), frames  # records of the write lie after the hole
    with open(segment, "r+b") as f:
        f.seek(start)
        f.write(hole * (end - start))
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        assert numbers(damaged.graph) == [0, 1, 2], damaged.maintenance
        r = damaged.repair_to(str(tmp_path / "r"))
    assert r["commit_seq"] == 3, r["report"]
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert numbers(repaired.graph) == [0, 1, 2]
        assert repaired.verify()["ok"]


def test_a_damaged_chunk_without_donor_loses_its_range(kw, tmp_path):
    s_path = str(tmp_path / "s")
    pad = "x" * 100
    with kw.Store.create(s_path) as store:
        g = store.graph
        # Enough vertices for several chunks of the snapshot's vertex segment.
        g.execute('for i in 0..3000 { g.add_v("item").property("n", i).property("pad", p).iterate(); }',
                  {"p": pad}, atomic=True)
        store.checkpoint()
        add(g, 5000)
        store.checkpoint()
        g.execute('g.v().property("k", 1).iterate()', atomic=True)
        all_ids = set(g.execute("g.v().id().to_list()"))
        store.prune(3)
    snapshots = os.path.join(s_path, "snapshots")
    names = sorted(os.listdir(snapshots))
    # The base is the only snapshot left: nothing older holds its chunks.
    for older in names[:-1]:
        shutil.rmtree(os.path.join(snapshots, older))
    base = os.path.join(snapshots, names[-1])
    seg = os.path.join(base, sorted(n for n in os.listdir(base) if n.startswith("v-"))[0])
    flip_byte(seg, 0.5)
    before = file_bytes(s_path)
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        with pytest.raises(kw.CommitRejectedError):
            damaged.graph.execute('g.add_v("x").iterate()', atomic=True)
        assert damaged.graph.dry_run('g.add_v("x").iterate()') is not None
        r = damaged.repair_to(str(tmp_path / "r"))
    assert file_bytes(s_path) == before
    report = r["report"]
    assert not r["lossless"] and r["commit_seq"] == 3, report
    assert "): DATA LOST OR DIVERGED, see below\n" in report
    ranges = [x[len("  lost      vertex ids "):] for x in report.splitlines() if x.startswith("  lost      vertex ids ")]
    assert len(ranges) == 1, report
    first, last = ranges[0].split("..=")
    diverged = [x for x in report.splitlines() if x.startswith("  diverged  ")]
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert repaired.verify()["ok"]
        present = set(repaired.graph.execute("g.v().id().to_list()"))
        assert repaired.graph.execute('g.v().has("k", 1).count().next()') == len(present)
        repaired.graph.execute('g.add_v("after").iterate()', atomic=True)
    missing = all_ids - present
    assert missing and all(first.encode() <= m.encode() <= last.encode() for m in missing)
    # Commit 3 changed every vertex: each lost one diverges there, once.
    assert sorted(diverged) == sorted(
        "  diverged  vertex %s at commit 3: the vertex is missing" % m for m in missing)


def with_crc_kept(data, at, want):
    """`data` with its four bytes at `at` chosen so that its CRC-32C is
    `want` (the checksum is affine in them: one linear system)."""
    def crc_with(word):
        return crc32c(data[:at] + word.to_bytes(4, "little") + data[at + 4:])
    base = crc_with(0)
    columns = [crc_with(1 << i) ^ base for i in range(32)]
    # Solve columns * x = want ^ base over GF(2).
    rows = [(columns[i], 1 << i) for i in range(32)]
    basis = []
    for value, combo in rows:
        for b_value, b_combo in basis:
            if value ^ b_value < value:
                value, combo = value ^ b_value, combo ^ b_combo
        if value:
            basis.append((value, combo))
            basis.sort(reverse=True)
    goal, word = want ^ base, 0
    for b_value, b_combo in basis:
        if goal ^ b_value < goal:
            goal, word = goal ^ b_value, word ^ b_combo
    assert goal == 0
    return data[:at] + word.to_bytes(4, "little") + data[at + 4:]


def make_undecodable(segment):
    """The first chunk of a snapshot segment made undecodable while every
    checksum still holds: its body's first bytes changed, four later bytes
    chosen so that the body's CRC-32C (hence the frame's and the file's) is
    what it was."""
    with open(segment, "rb") as f:
        data = f.read()
    stored = struct.unpack_from("<I", data, 64 + 4)[0]
    body = data[64 + 17:64 + 17 + stored]
    broken = b"\xff\xff\xff\xff\x0f" + body[5:]
    broken = with_crc_kept(broken, len(broken) - 4, crc32c(body))
    assert crc32c(broken) == crc32c(body) and broken != body
    with open(segment, "wb") as f:
        f.write(data[:64 + 17] + broken + data[64 + 17 + stored:])


@pytest.mark.parametrize("damage", ["checksum", "undecodable"])
def test_a_damaged_chunk_comes_from_an_older_snapshot_plus_the_wal(kw, tmp_path, damage):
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
    if damage == "checksum":
        flip_byte(seg, 0.5)
    else:
        make_undecodable(seg)
    before = file_bytes(s_path)
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        # The maintenance view holds every commit too.
        assert sorted(numbers(damaged.graph)) == list(range(1, 8)), damaged.maintenance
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


def test_a_damaged_marks_file_is_rebuilt_from_the_wal_mark_records(kw, tmp_path):
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        for i in range(1, 4):
            add(store.graph, i)
        store.mark("three")
        store.checkpoint()
        store.graph.execute('for i in 4..7 { g.add_v("item").property("n", i).iterate(); }', atomic=True)
        store.mark("six")
        newest = store.checkpoint()["commit_seq"]
        add(store.graph, 7)
        store.mark("seven")
    # A damaged chunk keeps the store in maintenance mode, so nothing
    # rewrites the marks file before the repair reads it.
    snap = os.path.join(s_path, "snapshots", "%020d" % newest)
    flip_byte(os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0]), 0.5)
    flip_byte(os.path.join(s_path, "marks"), 0.5)
    before = file_bytes(s_path)
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        assert damaged.graph.dry_run('g.add_v("x").iterate()') is not None
        with pytest.raises(kw.CommitRejectedError):
            damaged.graph.execute('g.add_v("x").iterate()', atomic=True)
        r = damaged.repair_to(str(tmp_path / "r"))
    assert file_bytes(s_path) == before
    assert r["lossless"] and r["commit_seq"] == newest + 1, r["report"]
    assert r["marks_not_carried"] == [{"name": "three", "commit_seq": 3}, {"name": "six", "commit_seq": newest},
                                      {"name": "seven", "commit_seq": newest + 1}]
    lines = r["report"].splitlines()
    assert "  repaired  the marks from the WAL's mark records" in lines, r["report"]
    assert [x for x in lines if x.startswith("  mark not carried: ")] == [
        "  mark not carried: three @ commit 3", "  mark not carried: six @ commit %d" % newest,
        "  mark not carried: seven @ commit %d" % (newest + 1)]
    with kw.Store.open(str(tmp_path / "r")) as repaired:
        assert repaired.marks() == [] and sorted(numbers(repaired.graph)) == list(range(1, 8))


def test_a_repair_in_maintenance_mode_writes_the_state_the_open_built(kw, tmp_path):
    # The open built the repaired state already and its repair writes that
    # state: what was tried on it meanwhile (a dry run, a refused commit,
    # each drawing auto-ids) changes neither what the repair says nor what
    # the new store holds and draws next.
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        g = store.graph
        g.execute('for i in 0..20 { g.add_v("item").property(T.id, i).property("n", i).iterate(); }', atomic=True)
        store.mark("twenty")
        store.checkpoint()
        g.execute('for i in 0..19 { g.add_e("next").from(__.v(i)).to(__.v(i + 1)).property("w", i).iterate(); }',
                  atomic=True)
        newest = store.checkpoint()["commit_seq"]
        g.execute('g.v("3").property("late", true).iterate()', atomic=True)
    snap = os.path.join(s_path, "snapshots", "%020d" % newest)
    flip_byte(os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0]), 0.5)
    flip_byte(os.path.join(s_path, "marks"), 0.5)
    wal = os.path.join(s_path, "wal")
    flip_byte(os.path.join(wal, sorted(os.listdir(wal))[-1]), 0.7)
    untouched = str(tmp_path / "untouched")
    shutil.copytree(s_path, untouched)
    before = file_bytes(s_path)

    def comparable(r, dest):
        first, rest = r["report"].split("\n", 1)
        assert first.startswith("Repaired store %s at commit " % dest), first
        head = "Repaired store %s" % dest
        return dict(r, report=first[len(head):first.index("(graph ")] + "\n" + rest)

    results = []
    with kw.Store.open(s_path) as damaged:
        assert damaged.maintenance is not None
        write = 'g.add_v("x").add_e("l").to(__.v("1")).iterate()'
        assert damaged.graph.dry_run(write) is not None
        with pytest.raises(kw.CommitRejectedError):
            damaged.graph.execute(write, atomic=True)
        for name in ("r1", "r2"):
            results.append(comparable(damaged.repair_to(str(tmp_path / name)), tmp_path / name))
    with kw.Store.open(untouched) as damaged:
        results.append(comparable(damaged.repair_to(str(tmp_path / "r3")), tmp_path / "r3"))
    assert file_bytes(s_path) == before
    assert results[0] == results[1] == results[2]
    lines = results[0]["report"].splitlines()
    assert "  repaired  the marks from the WAL's mark records" in lines, lines
    assert "  mark not carried: twenty @ commit 1" in lines, lines
    held = []
    for name in ("r1", "r2", "r3"):
        with kw.Store.open(str(tmp_path / name)) as repaired:
            g = repaired.graph
            assert repaired.verify()["ok"]
            held.append((g.execute("g.v().element_map().to_list()"), g.execute("g.e().element_map().to_list()"),
                         g.execute('g.add_v("after").add_e("l").to(__.v("1")).id().next()', atomic=True),
                         g.execute('g.v().has_label("after").id().next()')))
    assert held[0] == held[1] == held[2], held
    assert len(held[0][0]) == 20 and len(held[0][1]) == 19, held[0]
