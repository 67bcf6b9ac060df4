"""Snapshots and journals off their main road, as a Python user meets them:
targets that are not regular files, units that never commit, budgets that a
small file tries to escape, interrupted and killed saves, and the texts of
their failures."""

import os
import shutil
import signal
import threading
import time

import pytest

import knotwarden as kw
from every_way import runs
from fifo_guard import never_hang  # noqa: F401 (an autouse fixture)
from path_state import put_device, put_fifo, put_folder, put_link_loop, state_of
from path_watch import act_when


def hostile_targets(tmp_path):
    """(name, path, check that it is still what it was)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    (tmp_path / "loop-a").symlink_to(tmp_path / "loop-b")
    (tmp_path / "loop-b").symlink_to(tmp_path / "loop-a")
    if os.geteuid() == 0:
        # As root a device node of our own: a fault replaces it, never /dev's.
        device = tmp_path / "null"
        os.mknod(device, 0o600 | 0o020000, os.makedev(1, 3))
    else:
        device = "/dev/null"
    import stat
    return [
        ("device", str(device), lambda: stat.S_ISCHR(os.lstat(device).st_mode)),
        ("fifo", str(fifo), lambda: stat.S_ISFIFO(os.lstat(fifo).st_mode)),
        ("folder", str(folder), lambda: folder.is_dir() and list(folder.iterdir()) == []),
        ("symlink loop", str(tmp_path / "loop-a"), lambda: os.readlink(tmp_path / "loop-a") == str(tmp_path / "loop-b")),
    ]


def test_targets_that_are_not_regular_files_are_refused_and_left_alone(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    saved = str(tmp_path / "good.kpack")
    g.save(saved)
    for name, path, unchanged in hostile_targets(tmp_path):
        if name != "symlink loop":
            # A name that is a link is replaced as a name (what it points to
            # stays), so only the others refuse a save.
            with pytest.raises(kw.KnotwardenError, match=r"^Error: cannot replace '.*': it is .*, not a regular file"):
                g.save(path)
            assert unchanged(), name
            for export in (g.export_graphml, g.export_graphson):
                with pytest.raises(kw.KnotwardenError, match="not a regular file"):
                    export(path)
                assert unchanged(), name
            with pytest.raises(kw.KnotwardenError, match="not a regular file"):
                g.execute("g.export_snapshot(p)", {"p": path}, policy=kw.AccessPolicy.allow_all())
            assert unchanged(), name
        with pytest.raises(kw.KnotwardenError, match="^Error: cannot (open|create)") as raised:
            kw.Graph.load(path)
        assert raised.value.path == path
        assert unchanged(), name
        journaled = kw.Graph()
        with pytest.raises(kw.KnotwardenError, match="^Error: cannot create"):
            journaled.start_journal(path)
        assert unchanged(), name
        journaled.start_journal(str(tmp_path / f"{name}.journal"))  # the graph took no journal
        with pytest.raises(kw.KnotwardenError, match="^Error: cannot open"):
            kw.Graph.recover(path, [])
        with pytest.raises(kw.KnotwardenError, match="^Error: cannot open"):
            kw.Graph.recover(saved, [path])
        assert unchanged(), name
    for sub in ("save", "load"):
        for directory in (tmp_path / "folder", tmp_path):
            target = str(directory) + "/"
            with pytest.raises(kw.KnotwardenError):
                g.save(target) if sub == "save" else kw.Graph.load(target)
    # The link loop is replaced as a name.
    g.save(str(tmp_path / "loop-a"))
    assert kw.Graph.load(str(tmp_path / "loop-a")).execute("g.V().count().next()") == 6


def test_an_open_journal_works_through_its_descriptor_when_its_path_is_swapped(tmp_path):
    path = tmp_path / "j"
    g = kw.Graph()
    g.start_journal(str(path))
    g.execute('g.add_v("x").property("n", 1).iterate()')
    os.rename(path, tmp_path / "moved")
    os.mkfifo(path)
    g.execute('g.add_v("x").property("n", 2).iterate()')
    del g
    back, report = kw.Graph.recover(None, [str(tmp_path / "moved")])
    assert sorted(back.execute('g.V().values("n").to_list()')) == [1, 2]
    assert report["torn_tail"] is None
    import stat
    assert stat.S_ISFIFO(os.lstat(path).st_mode)


def test_exports_inside_a_unit_never_carry_uncommitted_writes(tmp_path):
    g = kw.Graph.tinkerpop_modern()
    journal = str(tmp_path / "j")
    g.start_journal(journal)
    everything = kw.AccessPolicy.allow_all()
    refusal = "export_snapshot cannot run after this script's unit .* has written"
    for atomic in (True, False):
        p = str(tmp_path / f"after-write-{atomic}.kpack")
        script = 'g.add_v("phantom").iterate(); g.export_snapshot(p)'
        with pytest.raises(kw.KnotwardenError, match=refusal):
            if atomic:
                g.execute(script, {"p": p}, atomic=True, policy=everything)
            else:
                g.dry_run(script, {"p": p}, policy=everything)
        assert not os.path.exists(p)
    assert g.execute('g.V().has_label("phantom").count().next()') == 0
    # Before the unit writes, its state is the committed one: the export
    # and the journal after it recover exactly the graph.
    early = str(tmp_path / "early.kpack")
    g.execute('g.export_snapshot(p); g.add_v("kept").iterate()', {"p": early}, atomic=True, policy=everything)
    query = "g.V().label().order().to_list()"
    at_dry_run = g.execute(query)
    g.dry_run('g.export_snapshot(p)', {"p": str(tmp_path / "dry.kpack")}, policy=everything)
    g.execute('g.add_v("later").iterate()')
    back, report = kw.Graph.recover(early, [journal])
    assert back.execute(query) == g.execute(query)
    assert back.execute('g.V().has_label("phantom").count().next()') == 0
    assert kw.Graph.load(str(tmp_path / "dry.kpack")).execute(query) == at_dry_run


def test_journal_records_that_decode_past_the_budget_are_refused(tmp_path):
    journal = str(tmp_path / "j")
    g = kw.Graph()
    g.start_journal(journal)
    # About 64 MiB of one letter: LZ4 keeps a commit of it in about 250 KB.
    g.execute('g.add_v("x").property("s", p).iterate()', {"p": "a" * (64 << 20)})
    del g
    assert os.path.getsize(journal) < 1 << 20
    with pytest.raises(kw.KnotwardenError, match="more than the memory limit of 16777216 bytes"):
        kw.Graph.recover(None, [journal], memory_limit=16 << 20)
    back, _ = kw.Graph.recover(None, [journal], memory_limit=1 << 30, memory_headroom=None)
    assert back.execute('g.V().count().next()') == 1
    auto, _ = kw.Graph.recover(None, [journal], memory_limit="auto", memory_headroom=1 << 20)
    assert auto.execute('g.V().count().next()') == 1
    with pytest.raises(ValueError, match="memory_headroom applies only to memory_limit=\"auto\""):
        kw.Graph.recover(None, [journal], memory_headroom=1)
    with pytest.raises(ValueError, match="got 0"):
        kw.Graph.recover(None, [journal], memory_limit=0)


def test_torn_tail_counts_an_incomplete_record_never_the_zeros_grown_ahead(tmp_path):
    journal = tmp_path / "j"
    g = kw.Graph()
    g.start_journal(str(journal))
    for n in range(3):
        g.execute('g.add_v("x").property("n", n).iterate()', {"n": n})
    # A copy of the live journal is what a killed process leaves: its
    # records, then the zeros it grew ahead of them.
    live = tmp_path / "live"
    shutil.copy(journal, live)
    assert os.path.getsize(live) >= 1 << 20
    back, report = kw.Graph.recover(None, [str(live)])
    assert report["torn_tail"] is None and report["commits_replayed"] == 3
    del g
    whole = journal.read_bytes()
    torn = tmp_path / "torn"
    torn.write_bytes(whole[:-10] + bytes(1 << 20))
    back, report = kw.Graph.recover(None, [str(torn)])
    assert report["commits_replayed"] == 2
    assert 0 < report["torn_tail"] < 4096
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    back, report = kw.Graph.recover(None, [str(empty)])
    assert report["commits_replayed"] == 0 and report["torn_tail"] is None


def test_load_and_save_failures_say_it_once_and_keep_the_path(tmp_path):
    path = tmp_path / "g.kpack"
    kw.Graph.tinkerpop_modern().save(str(path))
    good = path.read_bytes()
    cases = [
        (good[:-1] + bytes([good[-1] ^ 1]), r"Error: Corrupt packed snapshot at byte \d+: trailer checksum mismatch"),
        (good[:8] + (2).to_bytes(4, "little") + good[12:], "Error: Unsupported format version 2"),
    ]
    for data, first in cases:
        path.write_bytes(data)
        with pytest.raises(kw.KnotwardenError) as raised:
            kw.Graph.load(str(path))
        text = str(raised.value)
        lines = text.splitlines()
        assert __import__("re").match(first, lines[0]), text
        assert len(lines) == 1 or lines[0].split(": ", 1)[1] not in "\n".join(lines[1:]), text
        assert raised.value.path == str(path)
    with pytest.raises(kw.KnotwardenError) as raised:
        kw.Graph().save(str(tmp_path / "missing" / "g.kpack"))
    assert str(raised.value) == f"Error: cannot create '{tmp_path / 'missing' / 'g.kpack'}': No such file or directory"
    assert ".tmp-" not in str(raised.value)
    with pytest.raises(ValueError, match=r'memory_limit must be a positive number of bytes or "auto", got 0'):
        kw.Graph.load(str(path), memory_limit=0)


@pytest.mark.parametrize("loader", ["load", "recover"])
def test_loading_with_the_stated_need_gives_a_graph_scripts_run_on(tmp_path, loader):
    # The limit becomes the graph's memory budget: the figure the refusal
    # names leaves its scripts room, and a little less is refused at the load.
    path = str(tmp_path / "g.kpack")
    saved = kw.Graph.tinkerpop_modern()
    saved.save(path)
    journal = str(tmp_path / "j")
    saved.start_journal(journal)
    del saved

    def load(limit):
        if loader == "load":
            return kw.Graph.load(path, memory_limit=limit)
        return kw.Graph.recover(path, [journal], memory_limit=limit)[0]

    with pytest.raises(kw.KnotwardenError) as raised:
        load(1)
    need = int(__import__("re").search(r"needs about (\d+) bytes", str(raised.value)).group(1))
    g = load(need)
    for run in runs(g):
        assert run("1 + 1") == 2
        assert run('g.V().has("name", "marko").out("knows").values("name").order().to_list()') == ["josh", "vadas"]
    g.execute('g.add_v("person").property("name", "ann").iterate()', atomic=True)
    assert g.execute("g.V().count().next()") == 7
    for below in (need - 1, need - 4096):
        with pytest.raises(kw.KnotwardenError, match=f"needs about {need} bytes in memory, more than the "
                           f"memory limit of {below} bytes"):
            load(below)


def test_a_save_into_the_file_root_itself_succeeds(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    policy = kw.AccessPolicy.allow_all().with_file_root(str(root))
    g = kw.Graph.tinkerpop_modern()
    for path in (str(root / "a.kpack"), "b.kpack"):
        assert g.save(path, policy=policy)["vertex_count"] == 6
    assert sorted(os.listdir(root)) == ["a.kpack", "b.kpack"]
    assert kw.Graph.load(str(root / "a.kpack"), policy=policy).execute("g.V().count().next()") == 6


def test_a_save_removes_what_killed_saves_of_its_path_left(tmp_path):
    path = tmp_path / "g.kpack"
    stale = [tmp_path / "g.kpack.tmp-0123456789abcdef", tmp_path / "g.kpack.tmp-00000000ffffffff"]
    kept = [tmp_path / "g.kpack.tmp-notmine", tmp_path / "h.kpack.tmp-0123456789abcdef",
            tmp_path / "g.kpack.tmp-0123456789ABCDEF"]
    for p in stale + kept:
        p.write_bytes(b"KNWDPACK partial")
    kw.Graph.tinkerpop_modern().save(str(path))
    assert sorted(os.listdir(tmp_path)) == sorted(["g.kpack"] + [p.name for p in kept])


def test_ctrl_c_during_a_save_stops_it_or_lets_it_finish(tmp_path):
    path = tmp_path / "g.kpack"
    kw.Graph().save(str(path))
    old = path.read_bytes()
    source = tmp_path / "big.graphml"
    nodes = "".join(f'<node id="{i}"><data key="s">value {i}</data></node>' for i in range(200001))
    source.write_text('<?xml version="1.0"?><graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                      '<key id="s" for="node" attr.name="s" attr.type="string"/><graph edgedefault="directed">'
                      + nodes + "</graph></graphml>")
    g = kw.Graph.from_graphml(str(source))
    source.unlink()
    saved = interrupted_after(0.05, lambda: g.save(str(path)) or True)
    # Interrupted, the previous file stays and no temporary is left; a
    # Ctrl-C that lands after the save's last check is raised once the
    # finished save returns, and the file is then the new one.
    assert os.listdir(tmp_path) == ["g.kpack"]
    if saved or path.read_bytes() != old:
        assert kw.Graph.load(str(path)).execute("g.V().count().next()") == 200001


def graphml_of(path, first, n):
    nodes = "".join(f'<node id="{i}"><data key="s">value {i}</data></node>' for i in range(first, first + n))
    path.write_text('<?xml version="1.0"?><graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                    '<key id="s" for="node" attr.name="s" attr.type="string"/><graph edgedefault="directed">'
                    + nodes + "</graph></graphml>")
    return str(path)


def big_store(tmp_path, n=200000):
    store = kw.Store.create(str(tmp_path / "s"))
    store.graph.import_graphml(graphml_of(tmp_path / "big.graphml", 0, n))
    os.unlink(str(tmp_path / "big.graphml"))
    return store


def interrupted_after(seconds, call):
    """`call` with a Ctrl-C sent `seconds` into it: its answer when it
    returned, None when it raised KeyboardInterrupt (a signal after it
    lands in the sleep, outside the call)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = threading.Event()

    def send():
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()

    timer = threading.Timer(seconds, send)
    timer.start()
    answer = None
    try:
        answer = call()
        # On a busy machine the timer may fire long after the call returned:
        # the Ctrl-C must still land inside this try, never in the test run.
        sent.wait()
        for _ in range(100):
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    timer.join()
    return answer


@pytest.mark.parametrize("delay", [0.05, 0.3])
def test_ctrl_c_during_a_checkpoint_stops_it_or_lets_it_finish(tmp_path, delay):
    with big_store(tmp_path) as store:
        before = [s["commit_seq"] for s in store.snapshots()]
        done = interrupted_after(delay, store.checkpoint)
        after = [s["commit_seq"] for s in store.snapshots()]
        # Raised, the checkpoint left the snapshots as they were, or (a Ctrl-C
        # after its last check) it had finished.
        assert (after == before + [done["commit_seq"]]) if done else after[:len(before)] == before and len(after) - len(before) in (0, 1), (done, before, after)
        assert not [n for n in os.listdir(str(tmp_path / "s" / "snapshots")) if n.startswith("tmp-")]
        store.graph.execute('g.add_v("after").iterate()')
    with kw.Store.open(str(tmp_path / "s")) as again:
        assert again.graph.execute("g.V().count().next()") == 200001
        assert again.verify()["ok"]


@pytest.mark.parametrize("incremental", [False, True], ids=["full", "increment"])
def test_ctrl_c_during_a_backup_stops_it_or_lets_it_finish(tmp_path, incremental):
    b = str(tmp_path / "b")
    with big_store(tmp_path, 100000 if incremental else 200000) as store:
        was = None
        now = None
        if incremental:
            store.backup(b)
            with kw.Store.open_backup(b) as backup:
                was = backup.backup_marker["commit_seq"]
            # The increment copies a new snapshot and the WAL since.
            store.graph.import_graphml(graphml_of(tmp_path / "more.graphml", 100000, 100000))
            now = store.checkpoint()["commit_seq"]
        done = interrupted_after(0.05, lambda: store.backup(b))
    if done:
        with kw.Store.open_backup(b) as backup:
            assert backup.backup_marker["commit_seq"] == done["commit_seq"]
    elif incremental:
        # A Ctrl-C that lands after the call's last check is raised once the
        # finished call returns: the backup is then the whole increment.
        with kw.Store.open_backup(b) as backup:
            assert backup.backup_marker["commit_seq"] in (was, now)
            assert backup.verify()["ok"]
    elif os.path.exists(b):
        with kw.Store.open_backup(b) as backup:
            assert backup.verify()["ok"]


# A snapshot or journal path swapped while the call runs: a thread moves
# the file away and puts a FIFO, a folder, a link loop or (as root) a device
# node in its place. The call goes on through what it opened or refuses;
# what was put in the way is left as it was, and nothing waits for ever.

PUT_IN_THE_WAY = {"a FIFO": put_fifo, "a folder": put_folder, "a link loop": put_link_loop}
if os.geteuid() == 0:
    PUT_IN_THE_WAY["a device"] = put_device

SWAP_VERTICES = 200000


@pytest.fixture(scope="module")
def swap_graph(tmp_path_factory):
    folder = tmp_path_factory.mktemp("swapped-files")
    g = kw.Graph.from_graphml(graphml_of(folder / "big.graphml", 0, SWAP_VERTICES))
    snapshot = str(folder / "big.kpack")
    g.save(snapshot)
    return g, snapshot


def swapping_save(tmp_path, g, snapshot):
    # A save over an older file, swapped once its temporary is there: the
    # check before the rename finds what is in the way. A link loop is a
    # name a save replaces, so it is not in this row.
    target = str(tmp_path / "g.kpack")
    kw.Graph().save(target)
    ready = lambda: any(n.startswith("g.kpack.tmp-") for n in os.listdir(tmp_path))  # noqa: E731

    def run():
        g.save(target)
        return g
    return target, ready, run, lambda path: kw.Graph.load(path)


def swapping_load(tmp_path, g, snapshot):
    target = str(tmp_path / "g.kpack")
    shutil.copyfile(snapshot, target)
    return target, lambda: True, lambda: kw.Graph.load(target), None


def swapping_recover(tmp_path, g, snapshot):
    # The journal swapped while the recovery reads the snapshot before it.
    target = str(tmp_path / "j")
    journaled = kw.Graph()
    journaled.start_journal(target)
    journaled.execute('g.add_v("j").iterate()')
    del journaled
    return target, lambda: True, lambda: kw.Graph.recover(snapshot, [target])[0], None


def swapping_journal(tmp_path, g, snapshot):
    # A journal swapped while commits go on: they go through its descriptor.
    target = str(tmp_path / "j")
    journaled = kw.Graph()

    def run():
        journaled.start_journal(target)
        for i in range(200):
            journaled.execute('g.add_v("j").property("n", n).iterate()', {"n": i})
        return journaled

    def read_back(path):
        return kw.Graph.recover(None, [path])[0]
    return target, lambda: os.path.lexists(target), run, read_back


# (what prepares the target: its path, when to swap, the call, how the
# target moved away reads back; and how many vertices a finished call has)
SWAPPED_FILE_CALLS = {
    "graph.save": (swapping_save, SWAP_VERTICES),
    "Graph.load": (swapping_load, SWAP_VERTICES),
    "Graph.recover": (swapping_recover, SWAP_VERTICES + 1),
    "graph.start_journal": (swapping_journal, 200),
}


@pytest.mark.parametrize("put", list(PUT_IN_THE_WAY))
@pytest.mark.parametrize("call", list(SWAPPED_FILE_CALLS))
def test_a_file_swapped_while_the_call_runs_is_left_as_it_was(tmp_path, swap_graph, call, put):
    if call == "graph.save" and put == "a link loop":
        pytest.skip("a save replaces a link as a name")
    g, snapshot = swap_graph
    prepare, vertices = SWAPPED_FILE_CALLS[call]
    target, ready, run, read_back = prepare(tmp_path, g, snapshot)

    def swap():
        os.rename(target, target + ".moved")
        PUT_IN_THE_WAY[put](target)
        return state_of(target)
    finish = act_when(str(tmp_path), ready, swap)
    try:
        answer = run()
    except kw.KnotwardenError:
        answer = None
    finally:
        swapped = finish()
    if swapped is not None:
        assert state_of(target) == swapped, (call, put)
    if answer is not None:
        assert answer.execute("g.V().count().next()") == vertices
    if answer is not None and swapped is not None and read_back is not None:
        assert read_back(target + ".moved").execute("g.V().count().next()") == vertices
