"""The automatic checkpoint's bounds from Python: `checkpoint_records` and
`checkpoint_threshold` on `Store.create` and `Store.open` turn it off or
retune it. Whatever the bounds, a close leaves the next open less to
replay than they allow (the close catches up with a checkpoint when the
background one fell behind), and the reopened store equals the graph
committed through plain, atomic and dry-run scripts."""

import pytest

from graph_dump import elements as dump


def commit_mix(graphs, count, start=0):
    """`count` commits on every graph alike: plain ones, atomic ones adding
    an edge, and a dry run between them (it commits nothing). Returns the
    commits made."""
    for i in range(start, start + count):
        a, b = "v%d" % i, "v%d" % (i // 2)
        for g in graphs:
            if i % 3 == 2 and i > 0:
                g.execute('g.add_v("n").property(T.id, a).as("x").V(b).add_e("half").from("x").iterate()',
                          {"a": a, "b": b}, atomic=True)
            else:
                g.execute('g.add_v("n").property(T.id, a).property("i", i).iterate()', {"a": a, "i": i})
            g.dry_run('g.add_v("ghost").property(T.id, "ghost").iterate()')
    return count


# (keywords, commits, whether the reopen replays every commit)
CASES = [
    ({}, 12, True),
    ({"checkpoint_records": 5}, 23, False),
    ({"checkpoint_records": 1}, 7, False),
    ({"checkpoint_threshold": 1, "checkpoint_records": 0}, 9, False),
    ({"checkpoint_threshold": 1 << 40, "checkpoint_records": 0}, 9, True),
    ({"checkpoint_threshold": 0}, 23, True),
    ({"checkpoint_threshold": 0, "checkpoint_records": 1}, 9, True),
    ({"checkpoint_threshold": None, "checkpoint_records": None}, 12, True),
]


@pytest.mark.parametrize("keywords, commits, replays_all", CASES, ids=[str(c[0]) for c in CASES])
@pytest.mark.parametrize("on", ["create", "open"])
def test_the_bounds_decide_what_the_next_open_replays(kw, tmp_path, keywords, commits, replays_all, on):
    """Created with the bounds, or opened with them after a few commits."""
    path = str(tmp_path / "s")
    reference = kw.Graph()
    earlier = 3 if on == "open" else 0
    store = kw.Store.create(path, **(keywords if on == "create" else {}))
    if on == "open":
        commit_mix([store.graph, reference], earlier)
        store.close()
        store = kw.Store.open(path, **keywords)
    snapshots_before = len(store.snapshots())
    commit_mix([store.graph, reference], commits, earlier)
    store.close()
    records = keywords.get("checkpoint_records") or 4096
    with kw.Store.open(path, checkpoint_threshold=0) as again:
        replayed = again.open_report()["commits_replayed"]
        if replays_all:
            assert replayed == earlier + commits
        else:
            assert replayed < records
            assert len(again.snapshots()) > snapshots_before
        if keywords.get("checkpoint_threshold") == 0:
            assert len(again.snapshots()) == snapshots_before
        assert dump(again.graph) == dump(reference)
        assert again.verify()["ok"]


def test_the_bounds_hold_for_one_open_only(kw, tmp_path):
    """A store created with checkpoints off checkpoints at a later open's
    own bound, and one opened with them off again replays all."""
    path = str(tmp_path / "s")
    reference = kw.Graph()
    with kw.Store.create(path, checkpoint_threshold=0) as store:
        commit_mix([store.graph, reference], 6)
    with kw.Store.open(path, checkpoint_records=2) as store:
        assert store.open_report()["commits_replayed"] == 6
        commit_mix([store.graph, reference], 5, 6)
    with kw.Store.open(path, checkpoint_threshold=0) as store:
        assert store.open_report()["commits_replayed"] < 2
        commit_mix([store.graph, reference], 4, 11)
    with kw.Store.open(path) as store:
        assert store.open_report()["commits_replayed"] == 4
        assert dump(store.graph) == dump(reference)


@pytest.mark.parametrize("keyword", ["checkpoint_threshold", "checkpoint_records"])
@pytest.mark.parametrize("value, error", [(-1, OverflowError), (1 << 64, OverflowError), ("1", TypeError),
                                          (1.5, TypeError)])
@pytest.mark.parametrize("on", ["create", "open"])
def test_a_bound_that_is_no_count_is_refused_before_any_file_is_touched(kw, tmp_path, keyword, value, error, on):
    path = tmp_path / "s"
    if on == "open":
        kw.Store.create(str(path)).close()
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(error):
        getattr(kw.Store, on)(str(path), **{keyword: value})
    assert sorted(p.name for p in tmp_path.rglob("*")) == before
    with pytest.raises(TypeError):
        getattr(kw.Store, on)(str(path), 4096)


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
def test_verify_beside_writers_and_background_checkpoints_finds_no_damage(kw, tmp_path, name):
    """Four threads commit while the background checkpoint runs every few
    records and verify() runs over and over: no verify reports damage (the
    files a checkpoint or a new WAL segment is still writing are no part of
    the state it reads), so the default damage policy never freezes the
    store, and the reopen holds every commit."""
    import threading

    path = str(tmp_path / name)
    store = kw.Store.create(path, checkpoint_records=8)
    per_thread, refused, reports = 150, [], []
    done = threading.Event()

    def writer(k):
        try:
            for i in range(per_thread):
                store.graph.execute('g.add_v("n").property("k", k).property("i", i).iterate()', {"k": k, "i": i})
        except kw.KnotwardenError as e:
            refused.append(str(e))

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    watcher = threading.Thread(target=lambda: ([t.join() for t in threads], done.set()))
    watcher.start()
    while not done.is_set():
        reports.append(store.verify())
    watcher.join()
    bad = [r for r in reports if not r["ok"]]
    assert not bad and not refused, (bad[:1], refused[:1])
    assert store.damage_found == []
    assert len(store.snapshots()) > 2
    store.close()
    with kw.Store.open(path) as again:
        assert again.graph.execute("g.V().count()") == [4 * per_thread]
        assert again.verify()["ok"]
