"""Rollback in place, the attic and forks from Python: the target keywords,
the attic entry taken back, the refusals, and a fork that is a store of its
own whose files neither side's writes touch."""

import json
import os

import pytest

from store_files import add, file_bytes, numbers


def filled(kw, path):
    store = kw.Store.create(path)
    for i in range(1, 11):
        add(store.graph, i)
        if i == 4:
            store.mark("four")
        if i == 6:
            store.checkpoint()
    return store


def test_rollback_to_a_commit_a_mark_and_a_time_and_back(kw, tmp_path):
    with filled(kw, str(tmp_path / "s")) as store:
        assert store.attic() == []
        r = store.rollback(commit_seq=7)
        assert list(r) == ["target", "previous_commit_seq", "attic"]
        assert r["target"] == 7 and r["previous_commit_seq"] == 10
        assert numbers(store.graph) == list(range(1, 8))
        [entry] = store.attic()
        assert list(entry) == ["id", "target", "last_commit_seq", "time"]
        assert entry["id"] == r["attic"] and entry["target"] == 7 and entry["last_commit_seq"] == 10
        assert store.attic_restore(r["attic"]) == 10
        assert numbers(store.graph) == list(range(1, 11)) and store.attic() == []

        r = store.rollback(mark="four")
        assert r["target"] == 4 and [m["name"] for m in store.marks()] == ["four"]
        assert store.attic_restore(id=r["attic"]) == 10
        four_at = store.marks()[0]["time"]
        r = store.rollback(time=four_at)
        assert r["target"] == 4
        assert store.attic_restore(r["attic"]) == 10

        r = store.rollback(commit_seq=5, delete=True)
        assert r["attic"] is None and store.attic() == []
        add(store.graph, 99)
        assert numbers(store.graph) == [1, 2, 3, 4, 5, 99]
    with kw.Store.open(str(tmp_path / "s")) as again:
        assert numbers(again.graph) == [1, 2, 3, 4, 5, 99]
        assert again.verify()["ok"]


def test_rollback_refusals(kw, tmp_path):
    with filled(kw, str(tmp_path / "s")) as store:
        for call, text in [
            (lambda: store.rollback(), "give one of commit_seq, time and mark"),
            (lambda: store.rollback(commit_seq=None, mark=None), "give one of commit_seq, time and mark"),
            (lambda: store.rollback(commit_seq=3, mark="four"), "give at most one of commit_seq, time and mark"),
        ]:
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == text
        with pytest.raises(TypeError):
            store.rollback(3)
        with pytest.raises(TypeError):
            store.rollback(commit_seq="3")
        with pytest.raises(OverflowError):
            store.rollback(commit_seq=-1)
        with pytest.raises(TypeError):
            store.rollback(commit_seq=3, delete=1)
        with pytest.raises(kw.KnotwardenError) as e:
            store.rollback(commit_seq=10)
        assert e.value.cause == "nothing_after_target"
        with pytest.raises(kw.KnotwardenError) as e:
            store.rollback(mark="nope")
        assert "no such mark in the store" in str(e.value)
        r = store.rollback(commit_seq=8)
        add(store.graph, 100)
        with pytest.raises(kw.KnotwardenError) as e:
            store.attic_restore(r["attic"])
        assert e.value.cause == "changed_since_rollback"
        with pytest.raises(kw.KnotwardenError) as e:
            store.attic_restore("nope")
        assert e.value.cause == "unknown_attic_entry"
        with pytest.raises(TypeError):
            store.attic_restore(5)


@pytest.mark.parametrize("atomic", [False, True])
def test_a_rollback_after_script_commits(kw, tmp_path, atomic):
    with kw.Store.create(str(tmp_path / "s")) as store:
        g = store.graph
        g.execute('g.add_v("a").property("n", 1).iterate()', atomic=atomic)
        g.execute('g.add_v("b").property("n", 2).add_v("c").property("n", 3).iterate()', atomic=atomic)
        g.dry_run('g.v().drop().iterate()')
        r = store.rollback(commit_seq=1)
        assert numbers(g) == [1]
        assert store.attic_restore(r["attic"]) == r["previous_commit_seq"]
        assert numbers(g) == [1, 2, 3]


def test_a_fork_is_a_store_of_its_own(kw, tmp_path):
    s_path, f_path = str(tmp_path / "s"), str(tmp_path / "f")
    with filled(kw, s_path) as store:
        fork = store.fork(f_path, mark="four")
        assert fork["commit_seq"] == 4 and fork["vertex_count"] == 4
        assert fork["marks_not_carried"] == [{"name": "four", "commit_seq": 4}]
        with pytest.raises(ValueError):
            store.fork(str(tmp_path / "g"), commit_seq=1, time=5)
        assert not os.path.exists(str(tmp_path / "g"))
        with pytest.raises(kw.KnotwardenError):
            store.fork(f_path)
        with pytest.raises(kw.KnotwardenError) as e:
            store.fork(os.path.join(s_path, "inner"))
        assert "inside the store" in str(e.value)
        source_id = store.store_id
        latest = store.fork(str(tmp_path / "latest"))
        assert latest["commit_seq"] == 10 and len(latest["marks_not_carried"]) == 1

        with kw.Store.open(f_path) as forked:
            assert forked.store_id != source_id and forked.marks() == []
            assert numbers(forked.graph) == [1, 2, 3, 4]
            source_files = file_bytes(s_path)
            add(forked.graph, 50)
            forked.checkpoint()
            forked.rollback(commit_seq=4)
            forked.prune(5)
            assert file_bytes(s_path) == source_files
            fork_files = file_bytes(f_path)
            add(store.graph, 11)
            store.checkpoint()
            r = store.rollback(commit_seq=9)
            store.prune(9)
            assert file_bytes(f_path) == fork_files
            assert r["target"] == 9
        # A backup of the fork into a backup of its source is another store's.
        b = str(tmp_path / "b")
        store.backup(b)
    with kw.Store.open(f_path) as forked:
        with pytest.raises(kw.KnotwardenError) as e:
            forked.backup(b)
        assert "is of another graph" in str(e.value) or "is of a different store" in str(e.value)


@pytest.mark.parametrize("checkpoint_before", [False, True])
@pytest.mark.parametrize("commits_after", [0, 1])
def test_checkpoint_after_a_rollback(kw, tmp_path, checkpoint_before, commits_after):
    # A checkpoint merges the WAL onto the newest snapshot; right after a
    # rollback the WAL ends where the new lineage starts.
    path = str(tmp_path / "s")
    store = kw.Store.create(path)
    for i in range(1, 4):
        add(store.graph, i)
        if i == 2:
            store.mark("two")
    if checkpoint_before:
        store.checkpoint()
    store.rollback(mark="two")
    for i in range(commits_after):
        add(store.graph, 10 + i)
    store.checkpoint()
    expected = numbers(store.graph)
    store.close()
    with kw.Store.open(path) as again:
        assert numbers(again.graph) == expected
        assert again.verify()["ok"]


def attic_record(store_path, entry):
    with open(os.path.join(store_path, "attic", entry, "ATTIC")) as f:
        return json.load(f)


def put_attic_record(store_path, entry, record):
    with open(os.path.join(store_path, "attic", entry, "ATTIC"), "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))


def attic_problems(store, entry):
    return [p for p in store.verify()["problems"] if p.startswith("attic/" + entry + ":")]


def test_an_unreadable_attic_entry_hides_none_of_the_others(kw, tmp_path):
    path = str(tmp_path / "s")
    with filled(kw, path) as store:
        first = store.rollback(commit_seq=7)["attic"]
        second = store.rollback(commit_seq=5)["attic"]
        assert [e["id"] for e in store.attic()] == sorted([first, second])
        put_attic_record(path, first, {})
        assert [e["id"] for e in store.attic()] == [second]
        assert attic_problems(store, first), store.verify()
        assert store.attic_restore(second) == 7
        assert numbers(store.graph) == list(range(1, 8))


def test_an_attic_entry_whose_wal_is_gone_is_reported(kw, tmp_path):
    path = str(tmp_path / "s")
    with filled(kw, path) as store:
        entry = store.rollback(commit_seq=7)["attic"]
        wal = os.path.join(path, "attic", entry, "wal")
        for name in os.listdir(wal):
            os.remove(os.path.join(wal, name))
        [problem] = attic_problems(store, entry)
        assert "the commits from 8 on are missing" in problem, problem
        with pytest.raises(kw.KnotwardenError) as e:
            store.attic_restore(entry)
        assert "the commits from 8 on are missing" in str(e.value)
        assert numbers(store.graph) == list(range(1, 8))
        assert [x["id"] for x in store.attic()] == [entry]


ATTIC_READS = [
    # (change to the record, the listed time or None when refused, the refusal)
    (lambda r: r.pop("time"), 0, None),
    (lambda r: r.update(time="-5"), -5, None),
    (lambda r: r.update(time="soon"), 0, None),
    (lambda r: r.update(target=7), None, 'no number "target"'),
    (lambda r: r.update(graph_id=r["graph_id"][1:]), None, 'no lineage id "graph_id"'),
    (lambda r: r.update(graph_id="+" + r["graph_id"][1:]), "kept", None),
    (lambda r: r.update(new_graph_id=r["new_graph_id"].upper()), "kept", None),
    (lambda r: r.update(old_graph_id=r.pop("graph_id")), "kept", None),
]


@pytest.mark.parametrize("change,time,refusal", ATTIC_READS, ids=[
    "no time", "negative time", "time not a number", "numeric target", "31-digit lineage",
    "plus sign for a leading zero", "upper-case hex", "the name records had before"])
def test_attic_records_are_read_by_their_rules(kw, tmp_path, change, time, refusal):
    path = str(tmp_path / "s")
    with filled(kw, path) as store:
        entry = store.rollback(commit_seq=7)["attic"]
        record = attic_record(path, entry)
        assert "graph_id" in record and "old_graph_id" not in record
        written_time = int(record["time"])
        assert record["graph_id"].startswith("0")  # a time-ordered id: the plus sign stands for it
        change(record)
        put_attic_record(path, entry, record)
        if refusal is not None:
            assert store.attic() == []
            [problem] = attic_problems(store, entry)
            assert refusal in problem, problem
            return
        [listed] = store.attic()
        assert listed["time"] == (written_time if time == "kept" else time)
        assert attic_problems(store, entry) == []
        if time == "kept":
            assert store.attic_restore(entry) == 10
            assert numbers(store.graph) == list(range(1, 11))
