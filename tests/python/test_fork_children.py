"""A process made by os.fork() at any moment of its parent's work: while
threads of the parent run scripts on a graph, write to a store and run its
maintenance, the child still makes and uses graphs of its own, and every
call on the parent's graphs and stores is refused (or, for a read of a graph
nobody was writing, answered) instead of waiting for a lock that a thread it
does not have held at the fork."""

import sys
import threading
import time

import pytest

import knotwarden as kw
from forks import exited_cleanly, fork_and_run, wait_for_child

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="fork")

# Each entry: what the child calls on the parent's objects. A refusal names
# the fork; a read of the parent's graph may also be answered.
CHILD = """
own = kw.Graph.tinkerpop_modern()
assert own.execute('g.add_v("child").iterate(); g.v().count().next()', atomic=True) == 7
assert own.dry_run('g.add_v("x").iterate(); g.v().count().next()').result == 8
with kw.Store.create(own_store) as s:
    s.graph.execute('g.add_v("kept").iterate()')
    assert s.graph.execute('g.v().count().next()') == 1

def refused(call):
    try:
        call()
    except kw.KnotwardenError as e:
        assert "fork" in str(e), str(e)
    else:
        raise AssertionError("a call on the parent's objects went through")

refused(lambda: graph.execute('g.add_v("x").iterate()'))
refused(lambda: graph.set_schema({"vertices": {}}))
refused(lambda: store.marks())
refused(lambda: store.verify())
refused(lambda: store.graph.execute('g.add_v("x").iterate()'))
try:
    graph.execute('g.v().count().next()')
except kw.KnotwardenError as e:
    assert "fork" in str(e), str(e)
# The parent's store is the parent's to close.
store.close()
"""


class Busy:
    """Threads that keep the parent's graph and store busy until stopped."""

    def __init__(self, graph, store):
        self.stop = threading.Event()
        self.errors = []
        bodies = [
            lambda: graph.execute('for i in 0..20 { g.add_v("x").iterate(); }', atomic=True),
            lambda: graph.execute('g.add_v("y").iterate(); g.v().limit(5).count().next()'),
            lambda: store.graph.execute('g.add_v("z").property("n", 1).iterate()'),
        ]
        self.threads = [threading.Thread(target=self._loop, args=(b,)) for b in bodies]

    def _loop(self, body):
        while not self.stop.is_set():
            try:
                body()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                self.errors.append(e)
                return

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def test_children_forked_in_a_loop_while_threads_write_never_hang(tmp_path):
    graph = kw.Graph.tinkerpop_modern()
    store = kw.Store.create(str(tmp_path / "parent"))
    store.graph.execute('for i in 0..500 { g.add_v("seed").property("n", i).iterate(); }')
    statuses = []
    with Busy(graph, store) as busy:
        for i in range(12):
            time.sleep(0.01 * (i % 4))
            pid = fork_and_run(CHILD, {"kw": kw, "graph": graph, "store": store,
                                       "own_store": str(tmp_path / f"child{i}")})
            statuses.append(wait_for_child(pid, 20))
    assert busy.errors == []
    assert all(exited_cleanly(s) for s in statuses), statuses
    # The parent's objects serve on, and its store closes cleanly.
    assert graph.execute('g.v().has_label("x").count().next()') > 0
    assert store.graph.execute('g.v().has_label("z").count().next()') > 0
    assert store.verify()["ok"] is True
    store.close()
    with kw.Store.open(str(tmp_path / "parent")) as again:
        assert again.open_report()["clean_close"] is True


def test_a_child_refuses_a_store_whose_handle_a_parent_thread_holds(tmp_path):
    # One thread holds the store's graph in an atomic run; a second one's
    # checkpoint holds the store handle and waits behind it. The fork comes
    # while both wait, so the child starts with the handle taken.
    store = kw.Store.create(str(tmp_path / "s"))
    store.graph.execute('g.add_v("x").iterate()')
    writing = threading.Thread(target=store.graph.execute,
                               args=('g.add_v("x").iterate(); sleep(1.5);',), kwargs={"atomic": True})
    checkpointing = threading.Thread(target=store.checkpoint)
    writing.start()
    time.sleep(0.3)
    checkpointing.start()
    time.sleep(0.3)
    code = """
for call in (store.marks, store.verify, lambda: store.mark("m"), store.close):
    try:
        call()
    except kw.KnotwardenError as e:
        assert "fork" in str(e), str(e)
"""
    try:
        status = wait_for_child(fork_and_run(code, {"kw": kw, "store": store}), 10)
    finally:
        writing.join()
        checkpointing.join()
    assert exited_cleanly(status), status
    assert store.graph.execute('g.v().count().next()') == 2
    store.close()


# Prints where each descriptor the program was started with leads.
LIST_DESCRIPTORS = """
import os
for n in sorted(os.listdir("/proc/self/fd")):
    try:
        print(os.readlink("/proc/self/fd/" + n))
    except OSError:
        pass
"""


def descriptors_of_a_started_program(how):
    import subprocess

    if how == "subprocess, close_fds=False":
        done = subprocess.run([sys.executable, "-c", LIST_DESCRIPTORS], close_fds=False,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout.split()
    import os

    read, write = os.pipe()
    try:
        pid = os.posix_spawn(sys.executable, [sys.executable, "-c", LIST_DESCRIPTORS], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, write, 1)])
    finally:
        os.close(write)
    with os.fdopen(read) as out:
        text = out.read()
    assert os.waitpid(pid, 0)[1] == 0
    return text.split()


@pytest.mark.parametrize("name", ["s", "s.kvault"], ids=["directory", "single-file"])
def test_programs_started_while_a_store_is_busy_inherit_none_of_its_files(tmp_path, name):
    # Every file a store holds (its lock above all) is opened close-on-exec,
    # so a program started by exec, with or without a fork() that runs the
    # at-fork handlers, never keeps one: not even through posix_spawn, or
    # subprocess told to leave descriptors open.
    path = str(tmp_path / name)
    store = kw.Store.create(path)
    stop = threading.Event()

    def write():
        while not stop.is_set():
            store.graph.execute('g.add_v("w").iterate()')

    writer = threading.Thread(target=write)
    writer.start()
    try:
        import os

        held = []
        for n in os.listdir("/proc/self/fd"):
            try:
                held.append(os.readlink("/proc/self/fd/" + n))
            except OSError:
                pass
        assert any(t.startswith(path) for t in held), "the store holds none of its files open"
        for _ in range(3):
            for how in ("subprocess, close_fds=False", "posix_spawn"):
                leaked = [t for t in descriptors_of_a_started_program(how) if t.startswith(path)]
                assert leaked == [], (how, leaked)
    finally:
        stop.set()
        writer.join()
    assert store.graph.execute("g.v().count().next()") > 0
    store.close()
    with kw.Store.open(path) as again:
        assert again.graph.execute("g.v().count().next()") > 0
