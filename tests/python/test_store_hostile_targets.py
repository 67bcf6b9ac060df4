"""Every path a user gives the store's calls, when it names something that is
not a store's place: a device node, a FIFO, a plain file, a symlink loop or a
folder of someone else's files. Each call is refused, nothing it names is
changed, and nothing waits for ever."""

import os
import stat

import pytest

import knotwarden as kw
from fifo_guard import never_hang  # noqa: F401 (an autouse fixture)


def state_of(path):
    """What a target is, down to its bytes or its entries."""
    try:
        st = os.lstat(path)
    except OSError as e:
        return ("gone", e.errno)
    mode = stat.S_IFMT(st.st_mode)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return (mode, f.read())
    if stat.S_ISDIR(st.st_mode):
        return (mode, sorted(os.listdir(path)))
    if stat.S_ISLNK(st.st_mode):
        return (mode, os.readlink(path))
    return (mode, st.st_rdev)


def hostile_targets(folder):
    folder.mkdir()
    fifo = folder / "fifo"
    os.mkfifo(fifo)
    plain = folder / "notes.txt"
    plain.write_text("someone else's notes")
    (folder / "loop-a").symlink_to(folder / "loop-b")
    (folder / "loop-b").symlink_to(folder / "loop-a")
    others = folder / "others"
    others.mkdir()
    (others / "keep.txt").write_text("keep")
    targets = {"fifo": fifo, "plain file": plain, "symlink loop": folder / "loop-a", "folder of other files": others}
    if os.geteuid() == 0:
        # As root a device node of our own: a fault replaces it, never /dev's.
        device = folder / "null"
        os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        targets["device"] = device
    return targets


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "source"
    with kw.Store.create(path) as s:
        s.graph.execute('g.add_v("a").property("n", 1).iterate()')
        s.checkpoint()
    return path


def with_open_store(source, call):
    def run(target):
        with kw.Store.open(source) as s:
            return call(s, target)
    return run


CALLS = {
    "Store.create": lambda source: kw.Store.create,
    "Store.create_file": lambda source: kw.Store.create_file,
    "Store.open": lambda source: kw.Store.open,
    "Store.open_file": lambda source: kw.Store.open_file,
    "Store.open_backup": lambda source: kw.Store.open_backup,
    "Store.restore_backup": lambda source: kw.Store.restore_backup,
    "Store.convert into it": lambda source: lambda t: kw.Store.convert(source, t),
    "Store.convert into it as one file": lambda source: lambda t: kw.Store.convert(source, t, single_file=True),
    "Store.convert from it": lambda source: lambda t: kw.Store.convert(t, source.parent / "converted"),
    "store.backup": lambda source: with_open_store(source, lambda s, t: s.backup(t)),
    "store.fork": lambda source: with_open_store(source, lambda s, t: s.fork(t)),
    "store.repair_to": lambda source: with_open_store(source, lambda s, t: s.repair_to(t)),
}


@pytest.mark.parametrize("call", list(CALLS))
def test_a_store_call_refuses_what_is_not_a_place_for_a_store_and_changes_nothing(tmp_path, source, call):
    run = CALLS[call](source)
    for name, target in hostile_targets(tmp_path / "targets").items():
        before = state_of(target)
        with pytest.raises(kw.KnotwardenError):
            run(target)
        assert state_of(target) == before, (call, name)
    # The source store took no harm from any of it.
    with kw.Store.open(source) as s:
        assert s.graph.execute('g.v().values("n").to_list()') == [1]
        assert s.verify()["ok"]
