"""Store backups from Python: full and incremental backups taken while
another thread commits, each restored and opened at its reported commit;
the refusals; damage found by a backup, the backup from memory and its
increments; and
Store.restore_backup."""

import json
import os
import shutil
import threading

import pytest

from store_files import add, file_bytes, flip_byte, numbers


def restored(kw, backup, where):
    """The backup copied to `where`, restored there and opened."""
    shutil.copytree(backup, where)
    marker = kw.Store.restore_backup(where)
    assert list(marker) == ["commit_seq", "taken_at"]
    store = kw.Store.open(where)
    assert store.verify()["ok"]
    return marker, store


def test_backups_under_a_writer_restore_at_their_commit(kw, tmp_path):
    """One thread commits (a mark every 100 commits) while 20 backups are
    taken: full, increments, full again. Each restores to the source at its
    reported commit, marks included."""
    store = kw.Store.create(str(tmp_path / "s"))
    g = store.graph
    stop = threading.Event()
    failures = []

    def writer():
        i = 0
        try:
            while not stop.is_set():
                i += 1
                add(g, i)
                if i % 100 == 0:
                    store.mark("m%d" % i)
                if i % 700 == 0:
                    store.checkpoint()
        except Exception as e:  # reported below
            failures.append(e)

    t = threading.Thread(target=writer)
    t.start()
    reports = []
    try:
        for k in range(20):
            while len(reports) * 40 > g.execute("g.v().count().next()"):
                pass
            target = str(tmp_path / ("b%d" % (0 if k < 12 else 1)))
            r = store.backup(target, full=(k == 12))
            assert r["incremental"] == (k not in (0, 12)), k
            shutil.copytree(target, str(tmp_path / ("copy%d" % k)))
            reports.append(r)
    finally:
        stop.set()
        t.join()
    assert not failures
    assert list(reports[0]) == ["commit_seq", "bytes", "incremental", "previous_commit_seq", "snapshots_copied",
                                "segments_copied", "tail_bytes", "from_memory", "warnings"]
    for k, r in enumerate(reports):
        if r["incremental"]:
            assert r["previous_commit_seq"] == reports[k - 1]["commit_seq"]
        marker, back = restored(kw, str(tmp_path / ("copy%d" % k)), str(tmp_path / ("r%d" % k)))
        c = r["commit_seq"]
        assert marker["commit_seq"] == c and back.open_report()["commit_seq"] == c
        assert numbers(back.graph) == list(range(1, c + 1)), k
        marks = {m["name"]: m["commit_seq"] for m in back.marks()}
        # A full backup starts at the store's newest snapshot: the marks
        # before it name history the backup does not hold.
        oldest = back.snapshots()[0]["commit_seq"]
        for n in range(100, c, 100):
            if n >= oldest:
                assert marks.get("m%d" % n) == n, (k, n)
        assert all(v <= c for v in marks.values())
        back.close()
    store.close()


def test_refusals_and_the_restore(kw, tmp_path):
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        add(store.graph, 1)
        store.mark("one")
        b = str(tmp_path / "b")
        first = store.backup(b)
        assert first["commit_seq"] == 1 and not first["incremental"] and first["warnings"] == []
        again = store.backup(b)
        assert again["incremental"] and again["bytes"] == 0 and again["commit_seq"] == 1
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(b, full=True)
        assert "a full backup needs an empty or new directory" in str(e.value)
        junk = tmp_path / "junk"
        junk.mkdir()
        (junk / "x").write_text("x")
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(str(junk))
        assert "holds no backup" in str(e.value)
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(os.path.join(s_path, "inner"))
        assert "is inside the store" in str(e.value)
        assert not os.path.exists(os.path.join(s_path, "inner"))
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(str(tmp_path / "m"), from_memory=True)
        assert "a backup from memory is only for a store whose files are damaged" in str(e.value)
        with pytest.raises(TypeError):
            store.backup(b, full=1)
        with pytest.raises(TypeError):
            store.backup(b, True)
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.open(b)
        assert "is a backup (up to commit 1)" in str(e.value)
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.restore_backup(s_path)
        assert "in use" in str(e.value)
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.restore_backup(s_path)
    assert e.value.cause == "not_a_backup"
    marker = kw.Store.restore_backup(b)
    assert marker["commit_seq"] == 1 and marker["taken_at"] > 0
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.restore_backup(b)
    assert e.value.cause == "not_a_backup"
    with kw.Store.open(b) as live:
        assert numbers(live.graph) == [1]
        assert [m["name"] for m in live.marks()] == ["one"]
        add(live.graph, 2)
    with kw.Store.open(s_path) as store:
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(b)
        assert "holds a store that is not a backup" in str(e.value)


def test_damage_found_by_a_backup_and_the_backup_from_memory(kw, tmp_path):
    s_path = str(tmp_path / "s")
    with kw.Store.create(s_path) as store:
        for i in range(1, 6):
            add(store.graph, i)
        store.checkpoint()
        add(store.graph, 6)
        snap = os.path.join(s_path, "snapshots", "%020d" % 5)
        flip_byte(os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0]), 0.5)
        b = str(tmp_path / "b")
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(b)
        assert "is damaged" in str(e.value)
        assert not os.path.exists(b)
        assert [d["found_by"] for d in store.damage_found] == ["backup"]
        assert store.frozen_by_damage
        r = store.backup(b, from_memory=True)
        assert r["from_memory"] and r["commit_seq"] == 6 and r["segments_copied"] == [7]
    marker, back = restored(kw, b, str(tmp_path / "r"))
    assert marker["commit_seq"] == 6 and numbers(back.graph) == [1, 2, 3, 4, 5, 6]
    back.close()


@pytest.mark.parametrize("atomic", [False, True])
def test_an_increment_after_script_commits(kw, tmp_path, atomic):
    with kw.Store.create(str(tmp_path / "s")) as store:
        g = store.graph
        b = str(tmp_path / "b")
        store.backup(b)
        g.execute('g.add_v("a").property("n", 1).add_v("b").property("n", 2).iterate()', atomic=atomic)
        # A dry run commits nothing: the increment holds none of it.
        g.dry_run('g.add_v("c").property("n", 3).iterate()')
        r = store.backup(b)
        assert r["incremental"] and r["tail_bytes"] > 0
        want = numbers(g)
    _, back = restored(kw, b, str(tmp_path / "r"))
    assert numbers(back.graph) == want
    back.close()


@pytest.mark.parametrize("atomic", [False, True])
def test_increments_from_memory_of_a_damaged_store(kw, tmp_path, atomic):
    """A store that goes on committing after damage: its backup, taken while
    it was sound, is continued from memory, each increment restoring equal
    to the graph; a dry run adds nothing, and an increment from the store's
    files is refused afterwards."""
    s_path, b = str(tmp_path / "s"), str(tmp_path / "b")
    with kw.Store.create(s_path, on_damage="continue") as store:
        g = store.graph
        for i in range(1, 6):
            add(g, i)
        store.checkpoint()
        store.mark("five")
        add(g, 6)
        assert store.backup(b)["commit_seq"] == 6
        snap = os.path.join(s_path, "snapshots", "%020d" % 5)
        flip_byte(os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0]), 0.5)
        with pytest.raises(kw.KnotwardenError):
            store.backup(str(tmp_path / "probe"))
        assert not store.frozen_by_damage
        previous = 6
        for k in range(3):
            g.execute('g.add_v("n").property("n", %d).add_v("n").property("n", %d).iterate()' % (10 + 2 * k, 11 + 2 * k),
                      atomic=atomic)
            g.dry_run('g.add_v("n").property("n", 99).iterate()')
            if k == 1:
                store.mark("middle")
            r = store.backup(b, from_memory=True)
            assert r["incremental"] and r["from_memory"], k
            assert r["previous_commit_seq"] == previous
            assert r["snapshots_copied"] == [r["commit_seq"]] and r["segments_copied"] == [r["commit_seq"] + 1]
            assert not os.path.exists(os.path.join(b, "INTENT"))
            want = numbers(g)
            marker, back = restored(kw, b, str(tmp_path / ("r%d" % k)))
            assert marker["commit_seq"] == r["commit_seq"] == back.open_report()["commit_seq"]
            assert numbers(back.graph) == want and 99 not in want
            assert {m["name"] for m in back.marks()} == ({"five"} if k == 0 else {"five", "middle"})
            back.close()
            previous = r["commit_seq"]
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(b)
        assert "its last increment was a backup from memory" in str(e.value)
        with pytest.raises(kw.KnotwardenError) as e:
            store.backup(b, full=True, from_memory=True)
        assert "a full backup needs an empty or new directory" in str(e.value)


def test_a_backup_opens_read_only(kw, tmp_path):
    s_path, b = str(tmp_path / "s"), str(tmp_path / "b")
    with kw.Store.create(s_path) as store:
        add(store.graph, 1)
        store.mark("one")
        add(store.graph, 2)
        store.backup(b)
        assert store.backup_marker is None
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.open_backup(s_path)
        assert "it is a store, not a backup" in str(e.value)
    before = file_bytes(b)
    with kw.Store.open_backup(b) as backup:
        marker = backup.backup_marker
        assert list(marker) == ["commit_seq", "taken_at"] and marker["commit_seq"] == 2
        assert numbers(backup.graph) == [1, 2]
        assert [m["name"] for m in backup.marks()] == ["one"]
        assert backup.verify()["ok"]
        with pytest.raises(kw.KnotwardenError) as e:
            add(backup.graph, 3)
        assert "is a backup (up to commit 2)" in str(e.value)
        for write in (lambda: backup.mark("x"), lambda: backup.checkpoint(), lambda: backup.prune(1),
                      lambda: backup.rollback(commit_seq=1), lambda: backup.backup(str(tmp_path / "m"), from_memory=True)):
            with pytest.raises(kw.KnotwardenError) as e:
                write()
            assert "is a backup" in str(e.value)
        # Copies of it work: a backup of the backup and a fork.
        copy = backup.backup(str(tmp_path / "b2"))
        assert copy["commit_seq"] == 2
        assert backup.fork(str(tmp_path / "f"))["commit_seq"] == 2
    assert file_bytes(b) == before
    with kw.Store.open(str(tmp_path / "f")) as forked:
        assert numbers(forked.graph) == [1, 2]


def interrupted_increment(kw, tmp_path):
    """A backup at commit 3 whose increment to commit 6 was cut short after
    it appended the WAL tail, before it rewrote the root file: the state a
    power loss leaves (the increment's INTENT, the tail, the old GRAPH)."""
    s_path, b = str(tmp_path / "s"), str(tmp_path / "b")
    with kw.Store.create(s_path) as store:
        for i in (1, 2, 3):
            add(store.graph, i)
        store.backup(b)
        before = file_bytes(b)
        for i in (4, 5, 6):
            add(store.graph, i)
        done = store.backup(b)
        assert done["incremental"] and done["commit_seq"] == 6
    with kw.Store.open_backup(b) as backup:
        taken_at = backup.backup_marker["taken_at"]
    after = file_bytes(b)
    grown = [n for n in after if n.startswith("wal" + os.sep) and n in before and after[n] != before[n]]
    created = [n for n in after if n not in before]
    assert len(grown) == 1 and created == [], (grown, created)
    tail = grown[0]
    for name in ("GRAPH", "GRAPH.copy"):
        with open(os.path.join(b, name), "wb") as f:
            f.write(before[name])
    intent = {"op": "backup_increment", "files": [], "started_at": 1,
              "graph_before": before["GRAPH"].hex(), "taken_at": str(taken_at),
              "tail": tail.replace(os.sep, "/"), "tail_len": str(len(before[tail]))}
    with open(os.path.join(b, "INTENT"), "w") as f:
        f.write(json.dumps(intent, separators=(",", ":")))
    return b


def test_an_interrupted_increment_opens_and_restores_at_its_marker(kw, tmp_path):
    b = interrupted_increment(kw, tmp_path)
    before = file_bytes(b)
    with kw.Store.open_backup(b) as backup:
        assert backup.backup_marker["commit_seq"] == 3
        assert numbers(backup.graph) == [1, 2, 3]
        report = backup.open_report()
        assert report["commit_seq"] == 3 and not report["clean_close"]
    assert file_bytes(b) == before
    marker, store = restored(kw, b, str(tmp_path / "r"))
    with store:
        assert marker["commit_seq"] == 3
        assert numbers(store.graph) == [1, 2, 3]


def test_a_backup_into_a_file_or_its_own_store_is_refused_with_its_own_text(kw, tmp_path):
    s_path, f = str(tmp_path / "s"), str(tmp_path / "file")
    with open(f, "w") as out:
        out.write("x")
    with kw.Store.create(s_path) as store:
        add(store.graph, 1)
        for full, text in [(True, "a full backup needs an empty or new directory, and %s is not empty" % f),
                           (False, "%s is not empty and holds no backup (no GRAPH file" % f)]:
            with pytest.raises(kw.KnotwardenError) as e:
                store.backup(f, full=full)
            assert text in str(e.value), str(e.value)
        with open(f) as back:
            assert back.read() == "x"
        # A new store made from this one in its own folder, or below it.
        for make in (store.fork, store.repair_to):
            with pytest.raises(kw.KnotwardenError) as e:
                make(s_path)
            assert "Cannot create a store in %s: the directory is not empty" % s_path in str(e.value)
            assert "Cannot back up" not in str(e.value)
            with pytest.raises(kw.KnotwardenError) as e:
                make(os.path.join(s_path, "inner"))
            assert "inside the store" in str(e.value) and "Cannot back up" not in str(e.value)
            assert e.value.cause == "inside_store"
        assert not os.path.exists(os.path.join(s_path, "inner"))


def test_the_backup_docstring_lists_its_keys_in_the_answer_s_order(kw, tmp_path):
    with kw.Store.create(str(tmp_path / "s")) as store:
        answer = store.backup(str(tmp_path / "b"))
    doc = kw.Store.backup.__doc__
    listed = doc[doc.index("Returns ``{") + len("Returns ``{"):doc.index("}``", doc.index("Returns ``{"))]
    assert [k.strip().strip('"') for k in listed.replace("\n", " ").split(",")] == list(answer)
