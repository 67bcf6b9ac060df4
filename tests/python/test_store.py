"""Stores from Python: Store.create and Store.open, a durable store.graph,
marks, snapshots, the open report, clean close, lock refusals (another
handle, another process, a forked child) and crash consistency under
SIGKILL."""

import os
import random
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import _BUILD


def count(g):
    return g.execute("g.v().count().next()")


def add(g, i):
    g.execute("g.add_v(\"item\").property(\"n\", n).iterate()", {"n": i})


def test_create_commit_close_and_reopen(kw, tmp_path):
    path = str(tmp_path / "s")
    store = kw.Store.create(path)
    g = store.graph
    for i in range(5):
        add(g, i)
    report = store.open_report()
    assert report == {"clean_close": True, "commit_seq": 0, "commits_replayed": 0, "torn_tail_bytes": None}
    store_id = store.store_id
    assert len(store_id) == 36 and store_id == store_id.lower() and store_id[8] == "-"
    assert store.damage_policy == "maintenance"
    assert store.close() is None
    assert store.close() is None
    with kw.Store.open(path) as again:
        assert count(again.graph) == 5
        assert again.store_id == store_id
        assert again.open_report() == {"clean_close": True, "commit_seq": 5, "commits_replayed": 5,
                                       "torn_tail_bytes": None}
        add(again.graph, 5)
    with kw.Store.open(path) as third:
        assert count(third.graph) == 6
        assert third.open_report()["commits_replayed"] == 6


def test_closed_store_refuses_and_its_graph_stays_readable(kw, tmp_path):
    store = kw.Store.create(str(tmp_path / "s"))
    g = store.graph
    add(g, 1)
    store.close()
    for call in (lambda: store.graph, lambda: store.store_id, lambda: store.open_report(),
                 lambda: store.mark("m"), lambda: store.marks(), lambda: store.snapshots()):
        with pytest.raises(kw.KnotwardenError) as e:
            call()
        assert str(e.value) == "Error: the store is closed"
        assert e.value.cause == "closed"
        assert e.value.help is None
    assert count(g) == 1
    with pytest.raises(kw.CommitRejectedError):
        add(g, 2)
    assert count(g) == 1


def test_context_manager(kw, tmp_path):
    path = str(tmp_path / "s")
    s = kw.Store.create(path)
    assert s.__enter__() is s
    assert s.__exit__(None, None, None) is False
    assert s.__enter__() is s
    assert s.__exit__() is False
    with pytest.raises(TypeError):
        s.__exit__(x=1)
    with pytest.raises(ValueError):
        with kw.Store.open(path) as t:
            add(t.graph, 1)
            raise ValueError("out")
    with kw.Store.open(path) as t:
        assert count(t.graph) == 1
        assert t.open_report()["clean_close"] is True


def test_graph_objects_share_the_graph_not_the_limits(kw, tmp_path):
    with kw.Store.create(str(tmp_path / "s")) as s:
        a, b = s.graph, s.graph
        assert a is not b
        add(a, 1)
        assert count(b) == 1
        a.set_limits(max_operations=5)
        assert count(s.graph) == 1


def test_arguments_and_policies(kw, tmp_path):
    with pytest.raises(TypeError):
        kw.Store.create(1)
    with pytest.raises(ValueError) as e:
        kw.Store.create(str(tmp_path / "p"), on_damage="ignore")
    assert str(e.value) == 'unknown damage policy "ignore": expected "maintenance" (the default) or "continue"'
    assert not (tmp_path / "p").exists()
    with kw.Store.create(str(tmp_path / "c"), on_damage=" Continue ") as s:
        assert s.damage_policy == "continue"
    with kw.Store.open(str(tmp_path / "c")) as s:
        assert s.damage_policy == "continue"


def test_creation_refuses_a_directory_that_is_not_empty(kw, tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "mine").write_text("keep")
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.create(str(tmp_path / "full"))
    assert str(e.value).splitlines()[0] == f"Error: Cannot create a store in {tmp_path / 'full'}: the directory is not empty"
    assert e.value.cause is None
    assert os.listdir(tmp_path / "full") == ["mine"]
    with kw.Store.create(str(tmp_path / "s")):
        pass
    with pytest.raises(kw.KnotwardenError):
        kw.Store.create(str(tmp_path / "s"))


def test_open_of_what_is_not_a_store(kw, tmp_path):
    (tmp_path / "empty").mkdir()
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open(str(tmp_path / "empty"))
    assert "it has no GRAPH file" in str(e.value)
    assert os.listdir(tmp_path / "empty") == []


def test_a_relative_path_stays_where_it_was_opened(kw, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with kw.Store.create("rel") as s:
        monkeypatch.chdir("/")
        add(s.graph, 1)
    with kw.Store.open(str(tmp_path / "rel")) as s:
        assert count(s.graph) == 1


def test_marks_and_snapshots(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        add(s.graph, 1)
        m = s.mark("first")
        assert m["name"] == "first" and m["commit_seq"] == 1 and isinstance(m["time"], int)
        add(s.graph, 2)
        s.mark("second")
        with pytest.raises(kw.KnotwardenError) as e:
            s.mark("first")
        assert "already exists" in str(e.value)
        with pytest.raises(kw.KnotwardenError):
            s.mark("")
        with pytest.raises(kw.KnotwardenError):
            s.mark("x" * 256)
        s.mark("x" * 255)
        assert [(x["name"], x["commit_seq"]) for x in s.marks()] == [("first", 1), ("second", 2), ("x" * 255, 2)]
        snaps = s.snapshots()
        assert [list(x) for x in snaps] == [["commit_seq", "name", "created_at", "last_commit_at", "vertex_count",
                                            "edge_count"]]
        assert snaps[0]["commit_seq"] == 0 and snaps[0]["vertex_count"] == 0
    os.remove(os.path.join(path, "marks"))
    with kw.Store.open(path) as s:
        assert [x["name"] for x in s.marks()] == ["first", "second", "x" * 255]
        with pytest.raises(kw.KnotwardenError):
            s.mark("second")


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
def test_a_second_handle_in_this_process_is_refused(kw, tmp_path, name):
    path = str(tmp_path / name)
    with kw.Store.create(path) as s:
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.open(path)
        assert "in use" in str(e.value)
        add(s.graph, 1)
        assert count(s.graph) == 1
    with kw.Store.open(path) as s:
        assert count(s.graph) == 1


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
def test_another_process_is_refused(kw, tmp_path, name):
    path = str(tmp_path / name)
    with kw.Store.create(path) as s:
        child = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(f"""
                import sys
                sys.path.insert(0, {str(_BUILD / 'python-testing')!r})
                import knotwarden as kw
                try:
                    kw.Store.open({path!r})
                except kw.KnotwardenError as e:
                    print("refused:", e)
                else:
                    print("opened")
            """)], capture_output=True, text=True, env=os.environ.copy())
        assert child.stdout.startswith("refused:"), child.stdout + child.stderr
        add(s.graph, 1)
    with kw.Store.open(path) as s:
        assert count(s.graph) == 1


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
def test_a_forked_child_is_refused_and_leaves_the_parents_store_alone(kw, tmp_path, name):
    path = str(tmp_path / name)
    with kw.Store.create(path) as s:
        add(s.graph, 1)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                try:
                    s.mark("child")
                    code |= 1
                except kw.KnotwardenError as e:
                    if "fork" not in str(e):
                        code |= 2
                try:
                    kw.Store.open(path)
                    code |= 4
                except kw.KnotwardenError:
                    pass
                try:
                    s.close()
                except kw.KnotwardenError:
                    pass
            finally:
                os.write(w, bytes([code]))
                os._exit(0)
        os.close(w)
        code = os.read(r, 1)
        os.close(r)
        os.waitpid(pid, 0)
        assert code == b"\0"
        # The child dropped its copy of the lock: after the parent closes,
        # nothing holds the store.
        add(s.graph, 2)
        assert count(s.graph) == 2
    with kw.Store.open(path) as s:
        assert count(s.graph) == 2
        assert s.open_report()["clean_close"] is True


CHILD = textwrap.dedent("""
    import sys
    import knotwarden as kw
    path, create, base = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    out = sys.stdout
    s = kw.Store.create(path) if create else kw.Store.open(path)
    out.write("open\\n")
    g = s.graph
    i = base
    while True:
        g.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
        out.write(f"c {i}\\n")
        if i % 7 == 3:
            name = f"m{i}"
            at = s.mark(name)["commit_seq"]
            out.write(f"m {name} {at}\\n")
        if i % 5 == 1:
            s.checkpoint()
        if i % 11 == 4:
            s.prune(1 << 62)
        i += 1
""")


def _store_left_by_a_killed_create(kw, path):
    """Whether a create killed part-way left a whole store at `path`; what
    never became one is removed, so that a retry of create may make it."""
    try:
        kw.Store.open(path).close()
        return True
    except kw.KnotwardenError:
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
        return False


def _lines_of_a_killed_child(child, wait_lines, delay):
    """What a child printed when it is killed `delay` seconds after its
    first `wait_lines` lines (or its end, if it prints fewer)."""
    reader = child.stdout
    lines = []
    while len(lines) < wait_lines:
        line = reader.readline()
        if not line:
            break
        lines.append(line)
    time.sleep(delay)
    child.kill()
    lines += reader.readlines()
    reader.close()
    return lines


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
def test_sigkill_at_random_moments_loses_no_acknowledged_commit(kw, tmp_path, name, fork_helper):
    # A hundred runs in every test run; KW_STORE_KILL_RUNS=1000 (or more)
    # for a longer search, as before a release.
    runs = int(os.environ.get("KW_STORE_KILL_RUNS", "100"))
    rng = random.Random(60)
    path = str(tmp_path / name)
    acknowledged = set()
    marks = []
    created = False
    for run in range(runs):
        child = fork_helper.start(CHILD, ["child", path, "0" if created else "1", str(run * 1000000)])
        # Killed while creating or opening, or after a few commits, at a
        # moment chosen by the seed.
        lines = _lines_of_a_killed_child(child, rng.choice([0, 0, 1, 2, 5, 20]), rng.random() * 0.004)
        for line in lines:
            if line == "open\n":
                created = True
            elif line.startswith("c "):
                acknowledged.add(int(line.split()[1]))
            elif line.startswith("m "):
                marks.append((line.split()[1], int(line.split()[2])))
        if not created and os.path.exists(path):
            created = _store_left_by_a_killed_create(kw, path)
        if run % 50 == 49 or run == runs - 1:
            if not created:
                continue
            with kw.Store.open(path) as s:
                seen = set(s.graph.execute("g.v().values(\"n\").to_list()"))
                assert acknowledged <= seen, (run, sorted(acknowledged - seen)[:5])
                names = {m["name"] for m in s.marks()}
                # A prune makes the marks before the oldest snapshot unreachable.
                oldest = s.snapshots()[0]["commit_seq"]
                assert {name for name, at in marks if at >= oldest} <= names
                assert s.verify()["ok"] is True


GROUPED_CHILD = textwrap.dedent("""
    import sys, threading, time
    import knotwarden as kw
    path, create, run, atomic = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4] == "1"
    s = kw.Store.create(path) if create else kw.Store.open(path)
    print("open")
    said = threading.Lock()

    def write(t):
        g = s.graph
        i = 0
        while True:
            key = f"{run}.{t}.{i}"
            g.execute('g.add_v("p").property(T.id, a).iterate(); g.add_v("p").property(T.id, b).iterate()',
                      {"a": key + ".a", "b": key + ".b"}, atomic=atomic)
            with said:
                print("c", key)
            i += 1

    def checkpoints():
        while True:
            s.checkpoint()
            time.sleep(0.01)

    for t in range(THREADS):
        threading.Thread(target=write, args=(t,), daemon=True).start()
    threading.Thread(target=checkpoints, daemon=True).start()
    threading.Event().wait()
""").replace("THREADS", "4")


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
def test_sigkill_while_four_threads_share_syncs_keeps_each_threads_acknowledged_prefix(kw, tmp_path, name, atomic,
                                                                                      fork_helper):
    # Four threads commit two vertices per execute (one commit with
    # atomic=True, two without) while a fifth checkpoints, by whichever
    # road each checkpoint takes; the process dies at a random moment. What
    # a reopen holds of each thread is a prefix of that thread's writes
    # that takes in every acknowledged execute, splits no atomic one, and
    # runs at most one execute past the last acknowledged.
    runs = int(os.environ.get("KW_STORE_KILL_RUNS", "40"))
    rng = random.Random(84 + atomic)
    path = str(tmp_path / name)
    acknowledged = {}  # (run, thread) -> the highest acknowledged execute
    created = False
    for run in range(runs):
        child = fork_helper.start(GROUPED_CHILD, ["child", path, "0" if created else "1", str(run), str(int(atomic))])
        lines = _lines_of_a_killed_child(child, rng.choice([0, 1, 4, 16, 64]), rng.random() * 0.004)
        for line in lines:
            if line == "open\n":
                created = True
            elif line.startswith("c "):
                r, t, i = (int(x) for x in line.split()[1].split("."))
                acknowledged[(r, t)] = max(acknowledged.get((r, t), -1), i)
        if not created and os.path.exists(path):
            created = _store_left_by_a_killed_create(kw, path)
        if not created or (run % 10 != 9 and run != runs - 1):
            continue
        with kw.Store.open(path) as s:
            held = {}
            for vid in s.graph.execute("g.v().id().to_list()"):
                r, t, i, end = vid.split(".")
                held.setdefault((int(r), int(t)), set()).add(2 * int(i) + (end == "b"))
            for key in set(held) | set(acknowledged):
                places = held.get(key, set())
                assert places == set(range(len(places))), (key, sorted(places)[:8])
                if atomic:
                    assert len(places) % 2 == 0, (key, len(places))
                last = acknowledged.get(key, -1)
                assert 2 * (last + 1) <= len(places) <= 2 * (last + 2), (key, last, len(places))
            assert s.verify()["ok"] is True


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
def test_commits_from_four_threads_are_all_durable_in_order(kw, commit_folder, name, atomic):
    # Four threads, each with its own store.graph object, commit at once:
    # their commits share syncs, and each is durable when its execute
    # returns. A reader beside them (a plain read, and a dry run that adds a
    # vertex of its own first, in turn) sees the n of each thread rising,
    # with no commit missing before one it sees; the dry runs leave nothing.
    path = str(commit_folder / name)
    threads_n, commits = 4, 60
    store = kw.Store.create(path)
    errors = []
    writing = threading.Event()

    def write(t):
        g = store.graph
        try:
            for i in range(commits):
                g.execute('g.add_v("item").property("t", t).property("i", i).iterate()', {"t": t, "i": i},
                          atomic=atomic)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def read():
        g = store.graph
        group = 'g.v().has_label("item").group().by("t").by(__.values("i").fold()).next()'
        dry = False
        try:
            while writing.is_set():
                if dry:
                    seen = g.dry_run('g.add_v("dry").iterate(); ' + group).result
                else:
                    seen = g.execute(group)
                dry = not dry
                for values in seen.values():
                    if sorted(values) != list(range(len(values))):
                        errors.append(AssertionError(f"a reader saw a gap: {sorted(values)}"))
                        return
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    writers = [threading.Thread(target=write, args=(t,)) for t in range(threads_n)]
    reader = threading.Thread(target=read)
    writing.set()
    reader.start()
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    writing.clear()
    reader.join()
    assert errors == []
    assert count(store.graph) == threads_n * commits
    store.close()
    with kw.Store.open(path) as again:
        got = again.graph.execute('g.v().group().by("t").by(__.values("i").fold()).next()')
        assert {t: sorted(v) for t, v in got.items()} == {t: list(range(commits)) for t in range(threads_n)}


def test_single_file_stores(kw, tmp_path):
    path = str(tmp_path / "graph.KVAULT")
    with kw.Store.create(path) as s:
        add(s.graph, 1)
        s.mark("one")
        assert s.open_report()["commit_seq"] == 0
    assert os.listdir(tmp_path) == ["graph.KVAULT"]
    assert os.path.isfile(path) and os.stat(path).st_mode & 0o777 == 0o600
    # Any extension with the _file constructors; Store.open of an existing
    # file opens it as one.
    with kw.Store.open(path) as s:
        assert count(s.graph) == 1
        assert [m["name"] for m in s.marks()] == ["one"]
        assert s.open_report()["clean_close"] is True
        add(s.graph, 2)
    other = str(tmp_path / "plain.db")
    with kw.Store.create_file(other, on_damage="continue") as s:
        assert s.damage_policy == "continue"
        add(s.graph, 5)
    with kw.Store.open_file(other) as s:
        assert count(s.graph) == 1
    with kw.Store.open_file(path) as s:
        assert count(s.graph) == 2
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open_file(str(tmp_path / "missing.kvault"))
    assert "no such store file" in str(e.value)
    assert not os.path.exists(tmp_path / "missing.kvault")
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.create(path)
    assert "not empty" in str(e.value) or "exists" in str(e.value)
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open_file(str(tmp_path))
    assert "is not a file" in str(e.value)
    (tmp_path / "junk.kvault").write_bytes(b"x" * 100)
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open(str(tmp_path / "junk.kvault"))
    assert "not a single-file store: 100 bytes, shorter than its header" in str(e.value)


def test_single_file_store_through_atomic_and_dry_runs(kw, tmp_path):
    path = str(tmp_path / "s.kvault")
    with kw.Store.create(path) as s:
        g = s.graph
        g.execute('g.add_v("a").iterate()', atomic=True)
        g.dry_run('g.add_v("dry").iterate()')
        with pytest.raises(kw.KnotwardenError):
            g.execute('g.add_v("b").iterate(); g.inject(1).fail("stop here").iterate()', atomic=True)
    with kw.Store.open(path) as s:
        assert s.graph.execute("g.v().label().to_list()") == ["a"]


def test_a_hard_link_to_an_open_single_file_store_is_refused(kw, tmp_path):
    path = str(tmp_path / "a.kvault")
    with kw.Store.create(path) as s:
        os.link(path, tmp_path / "b.kvault")
        with pytest.raises(kw.KnotwardenError) as e:
            kw.Store.open(str(tmp_path / "b.kvault"))
        assert "in use" in str(e.value)
        add(s.graph, 1)
    with kw.Store.open(str(tmp_path / "b.kvault")) as s:
        assert count(s.graph) == 1
