"""Store.convert between a directory store and a single-file store and
back: the same graph and marks, a new store id each time, the copy
verified; an open store and a non-empty target are refused. Backups and
restores of single-file stores go through the same directory interface."""

import os

import pytest

from store_files import add, numbers


def test_convert_there_and_back(kw, tmp_path):
    d, f, back = str(tmp_path / "d"), str(tmp_path / "f.kvault"), str(tmp_path / "back")
    with kw.Store.create(d) as store:
        for i in range(1, 8):
            add(store.graph, i)
            if i == 3:
                store.mark("three")
                store.checkpoint()
        first_id = store.store_id
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.convert(d, str(tmp_path / "x"))
        assert "in use" in str(e.value)
        assert not os.path.exists(str(tmp_path / "x"))
    counts = kw.Store.convert(d, f)
    assert list(counts) == ["files", "bytes"] and counts["files"] > 3 and counts["bytes"] > 0
    with kw.Store.open(f) as single:
        assert numbers(single.graph) == list(range(1, 8))
        assert [m["name"] for m in single.marks()] == ["three"]
        assert single.verify()["ok"]
        second_id = single.store_id
        add(single.graph, 8)
    kw.Store.convert(f, back)
    with kw.Store.open(back) as again:
        assert numbers(again.graph) == list(range(1, 9))
        assert len({first_id, second_id, again.store_id}) == 3
    with pytest.raises(kw.KnotwardenError):
        kw.Store.convert(d, back)
    with pytest.raises(TypeError):
        kw.Store.convert(d, str(tmp_path / "y"), single_file=1)
    plain = str(tmp_path / "plain")
    kw.Store.convert(d, plain, single_file=True)
    assert os.path.isfile(plain)


def test_backups_of_a_single_file_store(kw, tmp_path):
    f = str(tmp_path / "s.kvault")
    with kw.Store.create(f) as store:
        add(store.graph, 1)
        b = str(tmp_path / "b")
        assert not store.backup(b)["incremental"]
        add(store.graph, 2)
        assert store.backup(b)["incremental"]
        r = store.rollback(commit_seq=1)
        assert numbers(store.graph) == [1]
        assert store.attic_restore(r["attic"]) == 2
    kw.Store.restore_backup(b)
    with kw.Store.open(b) as restored:
        assert numbers(restored.graph) == [1, 2]


def tree_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, files in os.walk(path) for f in files)


def test_a_single_file_store_stays_near_the_directory_form_s_size(kw, tmp_path):
    """Checkpoints start new WAL segments: the zeros a directory store lays
    ahead of a segment would be garbage inside the container once cut."""
    sizes = {}
    for name in ("s.kvault", "s"):
        path = str(tmp_path / name)
        with kw.Store.create(path) as store:
            for i in range(6):
                store.graph.execute('g.add_v("a").property("n", n).iterate()', {"n": i})
                store.checkpoint()
        sizes[name] = tree_size(path)
    assert sizes["s.kvault"] <= 2 * sizes["s"], sizes
    with kw.Store.open(str(tmp_path / "s.kvault")) as store:
        assert store.graph.execute('g.v().count().next()') == 6
        assert store.verify()["ok"]
