"""A store's lock and its path while it is open: the lock holds with its
LOCK file deleted, a writer whose LOCK file was replaced stops before it
writes, and a store whose path is swapped for a link to another folder
goes on writing into itself."""

import contextlib
import itertools
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import _BUILD


# The store's stop reason once its LOCK file was taken, and the first line
# of the refusals that give it.
LOCK_TAKEN = ("the store's LOCK file was removed or replaced while the store was open: another process may be "
              "writing the store; nothing more is written, close it and reopen")
COMMIT_REFUSED = "Error: The commit was rejected by the commit hook 'journal': Cannot journal a commit: " + LOCK_TAKEN


def first_line(e):
    return str(e).splitlines()[0]


def count(g):
    return g.execute("g.v().count().next()")


def add(g, i):
    g.execute("g.add_v(\"item\").property(\"n\", n).iterate()", {"n": i})


def open_in_another_process(path):
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {str(_BUILD / 'python-testing')!r})
            import knotwarden as kw
            try:
                s = kw.Store.open({path!r})
            except kw.KnotwardenError as e:
                print("refused:", e)
            else:
                s.graph.execute('g.add_v("intruder").iterate()')
                s.close()
                print("opened")
        """)], capture_output=True, text=True, env=os.environ.copy())
    return child.stdout + child.stderr


def test_the_lock_holds_after_its_file_was_deleted(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        add(s.graph, 1)
        os.remove(os.path.join(path, "LOCK"))
        out = open_in_another_process(path)
        assert out.startswith("refused:") and "in use" in out, out
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.open(path)
        assert "in use" in str(e.value)
    with kw.Store.open(path) as s:
        assert count(s.graph) == 1


def test_a_writer_whose_lock_file_was_replaced_stops_before_it_writes(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        add(s.graph, 1)
        lock = os.path.join(path, "LOCK")
        os.remove(lock)
        with open(lock, "w"):
            pass
        for i in (2, 3):
            with pytest.raises(kw.KnotwardenError) as e:
                add(s.graph, i)
            assert first_line(e.value) == COMMIT_REFUSED
        s.close()
    with kw.Store.open(path) as s:
        assert count(s.graph) == 1


def put_back(lock):
    os.remove(lock)
    open(lock, "w").close()


def moved_away_and_put_back(lock):
    os.rename(lock, lock + ".old")
    open(lock, "w").close()


def moved_away(lock):
    os.rename(lock, lock + ".old")


def renamed_over(lock):
    open(lock + ".new", "w").close()
    os.rename(lock + ".new", lock)


def linked_elsewhere(lock):
    os.link(lock, lock + ".link")


def touched(lock):
    os.chmod(lock, 0o600)
    os.utime(lock)


# What is done to the LOCK file of an open store, and whether the store's
# next commit must be refused: any change that takes the name from the file
# the store locked is; one that leaves the name on it is not.
LOCK_CHANGES = [
    (put_back, True),
    (moved_away_and_put_back, True),
    (moved_away, True),
    (renamed_over, True),
    (linked_elsewhere, False),
    (touched, False),
]


@pytest.mark.parametrize("change,refused", LOCK_CHANGES, ids=[c.__name__ for c, _ in LOCK_CHANGES])
@pytest.mark.parametrize("settled", [False, True], ids=["at_once", "after_commits_settled"])
@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
def test_a_change_that_takes_the_lock_files_name_stops_the_next_commit(kw, tmp_path, run, change, refused, settled,
                                                                       atomic):
    # `settled`: the change comes after the LOCK file has aged past a clock
    # tick and many commits have checked it, not right after the open. The
    # look a writer makes ahead of its commit while it waits for the graph
    # behind other writers answers as the commit's own look does.
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        g = s.graph
        script = 'g.add_v("item").property("n", n).iterate()'
        g.execute(script, {"n": 0}, atomic=atomic)
        if settled:
            time.sleep(0.3)
            for i in range(1, 50):
                g.execute(script, {"n": i}, atomic=atomic)
        before = count(g)
        assert run(g, "check_ahead") is True
        change(os.path.join(path, "LOCK"))
        assert run(g, "check_ahead") is (not refused)
        if refused:
            for n in (-1, -2):
                with pytest.raises(kw.KnotwardenError) as e:
                    g.execute(script, {"n": n}, atomic=atomic)
                assert first_line(e.value) == COMMIT_REFUSED
            # A dry run writes nothing and is still answered.
            assert len(g.dry_run(script, {"n": -3}).changes["mutations"]) == 1
        else:
            for i in range(3):
                g.execute(script, {"n": 100 + i}, atomic=atomic)
        s.close()
    with kw.Store.open(path) as s:
        assert count(s.graph) == (before if refused else before + 3)


def test_a_path_swapped_for_a_link_while_open_changes_nothing(kw, tmp_path):
    path = str(tmp_path / "s")
    moved = str(tmp_path / "moved")
    other = tmp_path / "other"
    other.mkdir()
    with kw.Store.create(path) as s:
        add(s.graph, 1)
        os.rename(path, moved)
        os.symlink(str(other), path)
        for i in range(2, 6):
            add(s.graph, i)
        s.checkpoint()
        s.mark("after the swap")
    assert os.listdir(other) == []
    with kw.Store.open(moved) as s:
        assert count(s.graph) == 5
        assert [m["name"] for m in s.marks()] == ["after the swap"]
        assert s.open_report()["clean_close"] is True


@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
def test_a_lock_file_taken_while_four_threads_commit_stops_them_all_keeping_what_was_acknowledged(
        kw, commit_folder, atomic):
    # Commits of several threads share a sync. Each commit's look at the
    # LOCK file comes after its call began: made under the graph's lock, or
    # by a writer that found the lock taken while it waited (then taken by
    # its commit if still fresh). So no commit begun after the file was
    # replaced is acknowledged; the first that looks is refused, every later
    # one too, and each acknowledged one is kept.
    path = str(commit_folder / "s")
    threads_n = 4
    store = kw.Store.create(path)
    acknowledged = [[] for _ in range(threads_n)]
    begun = [[] for _ in range(threads_n)]
    refusals = []

    def write(t):
        g = store.graph
        for i in itertools.count():
            at = time.monotonic_ns()
            try:
                g.execute('g.add_v("item").property("t", t).property("i", i).iterate()', {"t": t, "i": i},
                          atomic=atomic)
            except kw.KnotwardenError as e:
                refusals.append(str(e))
                return
            acknowledged[t].append(i)
            begun[t].append(at)

    writers = [threading.Thread(target=write, args=(t,)) for t in range(threads_n)]
    for w in writers:
        w.start()
    while min(len(a) for a in acknowledged) < 20 and all(w.is_alive() for w in writers):
        time.sleep(0.001)
    put_back(os.path.join(path, "LOCK"))
    taken_at = time.monotonic_ns()
    for w in writers:
        w.join(timeout=120)
    assert not any(w.is_alive() for w in writers)
    late = [(t, i) for t in range(threads_n) for i, at in zip(acknowledged[t], begun[t]) if at > taken_at]
    assert late == []
    assert len(refusals) == threads_n
    assert [first_line(r) for r in refusals] == [COMMIT_REFUSED] * threads_n, refusals
    group = 'g.v().has_label("item").group().by("t").by(__.values("i").fold()).next()'
    expected = {t: a for t, a in enumerate(acknowledged) if a}
    assert {t: sorted(v) for t, v in store.graph.execute(group).items()} == expected
    assert len(store.graph.dry_run('g.add_v("dry").iterate()').changes["mutations"]) == 1
    store.close()
    with kw.Store.open(path) as again:
        assert {t: sorted(v) for t, v in again.graph.execute(group).items()} == expected


@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
@pytest.mark.parametrize("replaced", [False, True], ids=["kept", "replaced"])
def test_a_writer_that_looked_at_the_lock_file_long_before_its_commit_looks_again(kw, tmp_path, run, atomic,
                                                                                 replaced):
    # The writer comes while a long reader holds the graph: it looks at the
    # LOCK file while it waits, and that look is long stale by the time its
    # commit is made, so the commit looks again and sees the file replaced.
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        g = store.graph
        run(g, "reset_rendezvous")
        reader = threading.Thread(target=lambda: run(g, "hold_read_lock"))
        reader.start()
        outcome = []

        def write():
            try:
                g.execute('g.add_v("late").iterate()', atomic=atomic)
                outcome.append("committed")
            except kw.KnotwardenError as e:
                outcome.append(first_line(e))

        try:
            while run(g, "arrivals") == 0:
                assert reader.is_alive()
            writer = threading.Thread(target=write)
            writer.start()
            time.sleep(0.05)  # the writer waits behind the reader (or has yet to come: the same outcome)
            if replaced:
                put_back(os.path.join(path, "LOCK"))
        finally:
            run(g, "release_spin")
            reader.join()
        writer.join(timeout=60)
        assert outcome == [COMMIT_REFUSED if replaced else "committed"]
        with pytest.raises(kw.KnotwardenError) if replaced else contextlib.nullcontext():
            add(g, 1)
        late = 0 if replaced else 1
        assert g.execute('g.v().has_label("late").count().next()') == late
    with kw.Store.open(path) as again:
        assert again.graph.execute('g.v().has_label("late").count().next()') == late


def store_files(path):
    return {os.path.relpath(os.path.join(d, f), path): os.path.getsize(os.path.join(d, f))
            for d, _, files in os.walk(path) for f in files if f != "LOCK"}


def mark(s):
    s.mark("m")


def checkpoint(s):
    s.checkpoint()


def commit(s):
    add(s.graph, 9)


# What the store is asked once its LOCK file was taken, and the first line
# of its refusal: each is refused whole before it writes, the store stops
# with the LOCK as its reason, and the close that follows writes no clean
# close into files another process may own.
AFTER_THE_LOCK = [
    (commit, COMMIT_REFUSED),
    (mark, "Error: The mark was rejected by 'journal': Cannot journal a commit: " + LOCK_TAKEN),
    (checkpoint, "Error: Cannot write a checkpoint: " + LOCK_TAKEN),
    (None, None),
]


@pytest.mark.parametrize("op,refusal", AFTER_THE_LOCK, ids=["commit", "mark", "checkpoint", "close"])
def test_what_a_store_is_asked_after_its_lock_file_was_taken_is_refused_before_it_writes(kw, tmp_path, caplog,
                                                                                         op, refusal):
    path = str(tmp_path / "s")
    s = kw.Store.create(path)
    for i in range(3):
        add(s.graph, i)
    put_back(os.path.join(path, "LOCK"))
    files = store_files(path)
    if op is not None:
        with pytest.raises(kw.KnotwardenError) as e:
            op(s)
        assert first_line(e.value) == refusal
        with pytest.raises(kw.KnotwardenError) as e:
            s.graph.execute('g.add_v("later").iterate()', atomic=True)
        assert first_line(e.value) == COMMIT_REFUSED
        assert store_files(path) == files
    assert len(s.graph.dry_run('g.add_v("dry").iterate()').changes["mutations"]) == 1
    s.close()
    if op is None:
        assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
            "the store " + path + " was closed without a clean close: Cannot close the store: " + LOCK_TAKEN]
    assert store_files(path) == files
    with kw.Store.open(path) as again:
        assert count(again.graph) == 3
        assert again.open_report()["clean_close"] is False
        assert [l["commit_seq"] for l in again.snapshots()] == [0]
        assert again.marks() == []
