"""Every path a user gives the store's calls, when it names something that is
not a store's place: a device node, a FIFO, a plain file, a symlink loop or a
folder of someone else's files. Each call is refused, nothing it names is
changed, and nothing waits for ever. And the targets of creations, backups,
forks, repairs and conversions, and the backups opened or restored, swapped
while the call runs: the call goes on through what it opened or refuses,
and reads or writes nothing elsewhere."""

import os
import shutil
import stat

import pytest

import knotwarden as kw
from fifo_guard import never_hang  # noqa: F401 (an autouse fixture)
from path_state import state_of
from path_watch import act_when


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


# A target swapped while the call runs: a thread waits until the call has
# made (or reached) an entry of its target, then puts something else in the
# target's place: a link to another folder, a link in place of the folder
# that holds it, or a FIFO. The call goes on through what it opened, or
# refuses; it writes nothing where the swapped path leads now, and nothing
# waits for ever.

def tree_of(path):
    """What lies below `path`, entry by entry, down to the bytes."""
    out = {".": state_of(path)}
    if os.path.isdir(path) and not os.path.islink(path):
        for root, dirs, files in os.walk(path):
            for name in dirs + files:
                full = os.path.join(root, name)
                out[os.path.relpath(full, path)] = state_of(full)
    return out


def link_to_decoy(target, decoy):
    os.rename(target, target + ".moved")
    os.symlink(os.path.join(decoy, os.path.basename(target)), target)
    return target + ".moved", target


def link_in_place_of_its_parent(target, decoy):
    parent = os.path.dirname(target)
    os.rename(parent, parent + ".moved")
    os.symlink(decoy, parent)
    return os.path.join(parent + ".moved", os.path.basename(target)), parent


def fifo_in_its_place(target, decoy):
    os.rename(target, target + ".moved")
    os.mkfifo(target)
    return target + ".moved", target


def device_in_its_place(target, decoy):
    os.rename(target, target + ".moved")
    os.mknod(target, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    return target + ".moved", target


SWAPS = {
    "a link to another folder": link_to_decoy,
    "a link in place of its parent folder": link_in_place_of_its_parent,
    "a FIFO": fifo_in_its_place,
}
if os.geteuid() == 0:
    # As root a device node of our own, as in the table above.
    SWAPS["a device"] = device_in_its_place


def backup_of(source, target):
    with kw.Store.open(source) as s:
        s.backup(target)


def fork_of(source, target):
    with kw.Store.open(source) as s:
        s.fork(target)


def repair_of(source, target):
    with kw.Store.open(source) as s:
        s.repair_to(target)


def open_backup_count(path):
    with kw.Store.open_backup(path) as s:
        return s.graph.execute("g.v().count().next()")


def open_count(path):
    with kw.Store.open(path) as s:
        return s.graph.execute("g.v().count().next()")


def open_file_count(path):
    with kw.Store.open_file(path) as s:
        return s.graph.execute("g.v().count().next()")


ADDED = 60


def backup_then_commit(source, target, scratch):
    """A source of its own whose backup is in `target`, with commits since:
    the next backup into `target` is an increment."""
    own = scratch / "own-source"
    shutil.copytree(source, own)
    with kw.Store.open(own) as s:
        s.backup(target)
        for i in range(ADDED):
            s.graph.execute('g.add_v("c").property("t", t).iterate()', {"t": "y" * 4000})
    return own, VERTICES + ADDED


def backed_up(source, target, scratch):
    """A backup of the source in `target`, as it is."""
    with kw.Store.open(source) as s:
        s.backup(target)
    return source, VERTICES


def restore_of(target):
    kw.Store.restore_backup(target)


def created_with_commits(opener):
    def run(source, target):
        with opener(target) as s:
            for i in range(ADDED):
                s.graph.execute('g.add_v("c").property("t", t).iterate()', {"t": "z" * 4000})
    return run


def a_store_where_the_path_leads(opener):
    """Nothing to copy, and a store of someone else's where the swapped path
    leads: a call that opened by the path again would take it for its own."""
    def prepare(source, target, scratch):
        decoy = scratch / "decoy" / os.path.basename(target)
        if decoy.is_dir():
            decoy.rmdir()
        else:
            decoy.unlink()
        opener(str(decoy)).close()
        return source, ADDED
    return prepare


# (the call, the target's name, the entries whose appearance sets the swap
# off, how the finished target is read back, and what prepares the source
# and the target: none for the source as it is and a target not there). A
# trigger of None swaps at once, for a call that adds nothing to a target
# there already. A call that answers a count (a number) answers the
# target's.
SWAPPED_CALLS = {
    "Store.create": (
        created_with_commits(kw.Store.create), "target", [".", "GRAPH", "LOCK"], open_count,
        a_store_where_the_path_leads(kw.Store.create)),
    "Store.create_file": (
        created_with_commits(kw.Store.create_file), "target.kvault", ["."], open_file_count,
        a_store_where_the_path_leads(kw.Store.create_file)),
    "Store.open_backup": (
        lambda source, target: open_backup_count(target), "target", [None], open_backup_count, backed_up),
    "Store.restore_backup": (
        lambda source, target: restore_of(target), "target", ["."], open_count, backed_up),
    "store.backup into its backup (an increment)": (
        backup_of, "target", ["INTENT", "wal"], open_backup_count, backup_then_commit),
    "store.backup": (backup_of, "target", [".", "snapshots", "wal", "GRAPH"], open_backup_count),
    "store.fork": (fork_of, "target", [".", "LOCK", "snapshots", "wal"], open_count),
    "store.repair_to": (repair_of, "target", [".", "LOCK", "snapshots", "wal"], open_count),
    "Store.convert into it": (kw.Store.convert, "target", [".", "snapshots", "wal"], open_count),
    "Store.convert into it as one file": (
        lambda source, target: kw.Store.convert(source, target, single_file=True), "target.kvault", ["."],
        open_file_count),
}

VERTICES = 300


@pytest.fixture(scope="module")
def big_source(tmp_path_factory):
    # Large enough that the calls take a while to copy it.
    path = tmp_path_factory.mktemp("swapped") / "source"
    with kw.Store.create(path) as s:
        for i in range(VERTICES // 2):
            s.graph.execute('g.add_v("a").property("n", n).property("t", t).iterate()', {"n": i, "t": "x" * 4000})
        s.checkpoint()
        for i in range(VERTICES // 2, VERTICES):
            s.graph.execute('g.add_v("b").property("n", n).iterate()', {"n": i})
    return path


def swap_when(root, ready, swap):
    """A thread that calls swap() once ready() says so (looking again as
    things are created below `root`), until told to stop. finish() stops it
    and answers where the target went, what was put in its way and what
    that was then (all None when nothing was swapped)."""
    def act():
        moved, put = swap()
        return moved, put, state_of(put)
    finished = act_when(root, ready, act)
    return lambda: finished() or (None, None, None)


@pytest.mark.parametrize("swap", list(SWAPS))
@pytest.mark.parametrize("call", list(SWAPPED_CALLS))
def test_a_target_swapped_while_the_call_runs_leads_no_write_elsewhere(tmp_path, big_source, call, swap):
    run, leaf, triggers, read_back, *prepare = SWAPPED_CALLS[call]
    for n, trigger in enumerate(triggers):
        parent = tmp_path / f"run{n}" / "parent"
        parent.mkdir(parents=True)
        target = str(parent / leaf)
        decoy = tmp_path / f"run{n}" / "decoy"
        decoy.mkdir()
        # What the swapped path leads to: an empty folder (or file) that a
        # call following the path again would write into.
        if leaf.endswith(".kvault"):
            (decoy / leaf).write_bytes(b"")
        else:
            (decoy / leaf).mkdir()
        source, count = big_source, VERTICES
        if prepare:
            source, count = prepare[0](big_source, target, tmp_path / f"run{n}")
        before = tree_of(str(decoy))
        entry = target if trigger in (".", None) else os.path.join(target, trigger)
        ready = lambda entry=entry: os.path.lexists(entry)  # noqa: E731
        if trigger is None:
            ready = lambda: True  # noqa: E731
        elif os.path.isdir(entry):
            # A folder of a target there already: once the call adds to it.
            held = set(os.listdir(entry))
            def ready(entry=entry, held=held):
                try:
                    return bool(set(os.listdir(entry)) - held)
                except OSError:
                    return False
        finish = swap_when(str(tmp_path / f"run{n}"), ready, lambda: SWAPS[swap](target, str(decoy)))
        try:
            answered = run(source, target)
            failed = None
        except kw.KnotwardenError as e:
            failed = e
        finally:
            moved, put, put_state = finish()
        assert tree_of(str(decoy)) == before, (call, swap, trigger, failed)
        # What was put in the target's way is left as it was.
        if put is not None:
            assert state_of(put) == put_state, (call, swap, trigger, failed)
        # A call that went on finished its target where its handle was,
        # and read nothing from where the path led meanwhile.
        if failed is None and isinstance(answered, int):
            assert answered == count, (call, swap, trigger)
        if failed is None and moved is not None:
            assert read_back(moved) == count, (call, swap, trigger)
    with kw.Store.open(big_source) as s:
        assert s.graph.execute("g.v().count().next()") == VERTICES
