"""A store's lock and its path while it is open: the lock holds with its
LOCK file deleted, a writer whose LOCK file was replaced stops before it
writes, and a store whose path is swapped for a link to another folder
goes on writing into itself."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import _BUILD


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
        with pytest.raises(kw.KnotwardenError) as e:
            add(s.graph, 2)
        assert "LOCK" in str(e.value)
        with pytest.raises(kw.KnotwardenError):
            add(s.graph, 3)
        s.close()
    with kw.Store.open(path) as s:
        assert count(s.graph) == 1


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
