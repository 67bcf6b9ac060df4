"""What a store tells its caller when something did not happen: a
checkpoint that keeps failing, the texts of refusals and the figures of its
reports."""

import contextlib
import os
import shutil
import subprocess
import sys
import time
import warnings

import pytest


def add(g, n=1):
    for _ in range(n):
        g.execute('g.add_v("x").iterate()')


def add_until_a_checkpoint_fails(s, g, first):
    """Adds `first` vertices, then one at a time until the background
    checkpoint has failed (260 at most); returns how many it added."""
    add(g, first)
    added = first
    while s.checkpoint_failure is None and added < 260:
        add(g)
        added += 1
    return added


@contextlib.contextmanager
def unwritable(folder):
    """`folder` refuses new entries while the block runs: by its mode, or for
    root (whom modes do not stop) by the immutable attribute."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        undo = lambda: os.chmod(folder, 0o755)
    else:
        if shutil.which("chattr") is None or \
                subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            pytest.skip("no way to make a folder unwritable for root here")
        undo = lambda: subprocess.run(["chattr", "-i", folder], check=True)
    try:
        probe = os.path.join(folder, "probe")
        try:
            open(probe, "w").close()
        except OSError:
            pass
        else:
            os.unlink(probe)
            pytest.skip("the folder stays writable")
        yield
    finally:
        undo()


def test_a_checkpoint_that_keeps_failing_is_reported_until_one_succeeds(kw, tmp_path):
    path = str(tmp_path / "s")
    s = kw.Store.create(path, checkpoint_records=20)
    g = s.graph
    with unwritable(os.path.join(path, "snapshots")):
        # The thread tried (and failed) once the WAL held 20 records.
        added = add_until_a_checkpoint_fails(s, g, 60)
        failure = s.checkpoint_failure
        assert failure is not None and "snapshot" in failure, failure
        v = s.verify()
        assert v["ok"], v
        assert any(n.startswith("warning: the last automatic checkpoint failed (") for n in v["notes"]), v
        with pytest.raises(kw.KnotwardenError) as e:
            s.checkpoint()
        assert "snapshot" in str(e.value)
        with pytest.warns(UserWarning, match=r"the checkpoint at the close of .* failed: .*"
                                             r"; the next open replays the WAL"):
            assert s.close() is None
    with kw.Store.open(path) as again:
        assert again.graph.execute("g.v().count().next()") == added
        assert again.open_report()["commits_replayed"] > 20
        assert again.checkpoint_failure is None
        again.checkpoint()
        assert again.checkpoint_failure is None
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            again.close()


def snapshot_names(path):
    return set(os.listdir(os.path.join(path, "snapshots")))


def wait_for(condition, seconds=60):
    """Polls until `condition()` holds; False if it still does not after
    `seconds` (a bound on the wait, far past the longest retry pause)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def check_a_failed_checkpoint_is_tried_again_without_a_commit(kw, s, fault, atomic, then, reopen, snapshots):
    """The guide: once snapshots can be written again the background thread
    checkpoints after its pause, with no commit to ask it; a dry run is no
    commit either. `s` is a fresh store that checkpoints every 20 records,
    `fault()` a context manager under which its snapshot writes fail,
    `reopen()` opens it again, `snapshots()` gives the set of its snapshots."""
    g = s.graph
    script = 'g.add_v("x").property("n", n).iterate()'
    before = snapshots()
    there = g.execute("g.v().count().next()")
    added = 0
    with fault():
        while s.checkpoint_failure is None and added < 260:
            g.execute(script, {"n": added}, atomic=atomic)
            added += 1
        failure = s.checkpoint_failure
        assert failure is not None and "snapshot" in failure, failure
        notes = s.verify()["notes"]
        assert any(n.startswith("warning: the last automatic checkpoint failed (") for n in notes), notes
        with pytest.raises(kw.KnotwardenError, match="snapshot"):
            s.checkpoint()
        assert snapshots() == before
    if then == "dry_run":
        assert len(g.dry_run(script, {"n": -1}).changes["mutations"]) == 1
    assert wait_for(lambda: s.checkpoint_failure is None), s.checkpoint_failure
    assert snapshots() - before, "no new snapshot"
    v = s.verify()
    assert v["ok"] and not any("checkpoint failed" in n for n in v["notes"]), v
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.close()
    with reopen() as again:
        assert again.graph.execute("g.v().has_label('x').count().next()") == added
        assert again.graph.execute("g.v().count().next()") == there + added
        assert again.graph.execute("g.v().has('n', -1).count().next()") == 0
        # The retried checkpoint holds every commit: the open replays none.
        assert again.open_report()["commits_replayed"] == 0


@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
@pytest.mark.parametrize("then", ["nothing", "dry_run"])
def test_a_failed_background_checkpoint_is_tried_again_without_a_commit(kw, tmp_path, atomic, then):
    # The fault: the snapshots folder refuses new entries.
    path = str(tmp_path / "s")
    s = kw.Store.create(path, checkpoint_records=20)
    before = snapshot_names(path)
    check_a_failed_checkpoint_is_tried_again_without_a_commit(
        kw, s, lambda: unwritable(os.path.join(path, "snapshots")), atomic, then, lambda: kw.Store.open(path),
        lambda: snapshot_names(path))
    assert snapshot_names(path) > before


# The same for a single-file store, whose snapshots go into the one file
# its WAL goes into: in a child process the file may grow by a bound that
# holds the commits' records but not a snapshot (RLIMIT_FSIZE, with
# SIGXFSZ ignored, so the write fails with EFBIG), and the bound is raised
# again to clear the fault.
SINGLE_FILE_RETRY = """
import contextlib, os, random, resource, signal, sys
import knotwarden as kw
from test_store_reports import check_a_failed_checkpoint_is_tried_again_without_a_commit

path, atomic, then = sys.argv[1], sys.argv[2] == "atomic", sys.argv[3]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
s = kw.Store.create_file(path, checkpoint_records=20)
rnd = random.Random(7)
# Text that does not compress, so that a snapshot outgrows the bound.
for i in range(500):
    s.graph.execute('g.add_v("y").property("t", t).iterate()',
                    {"t": "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(300))})
s.checkpoint()


@contextlib.contextmanager
def bounded():
    unlimited = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + (64 << 10), unlimited[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, unlimited)


check_a_failed_checkpoint_is_tried_again_without_a_commit(
    kw, s, bounded, atomic, then, lambda: kw.Store.open_file(path),
    lambda: {x["commit_seq"] for x in s.snapshots()})
print("ok")
"""


@pytest.mark.parametrize("atomic", ["plain", "atomic"])
@pytest.mark.parametrize("then", ["nothing", "dry_run"])
def test_a_failed_background_checkpoint_of_a_single_file_store_is_tried_again_without_a_commit(tmp_path, atomic,
                                                                                                 then):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", SINGLE_FILE_RETRY, str(tmp_path / "s.kvault"), atomic, then],
                         env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n", out.stdout


def test_a_close_whose_checkpoint_fails_with_warnings_as_errors_raises(kw, tmp_path):
    path = str(tmp_path / "s")
    s = kw.Store.create(path, checkpoint_records=10)
    with unwritable(os.path.join(path, "snapshots")):
        add(s.graph, 30)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                s.close()
    # The close itself was done: the store is closed and reopens.
    with pytest.raises(kw.KnotwardenError):
        s.mark("m")
    with kw.Store.open(path) as again:
        assert again.graph.execute("g.v().count().next()") == 30


def records_end(data):
    return len(data.rstrip(b"\0"))


def test_a_crashed_directory_store_counts_no_zeros_as_a_torn_tail(kw, tmp_path):
    s = kw.Store.create(str(tmp_path / "s"))
    for n in range(3):
        s.graph.execute('g.add_v("x").property("n", n).iterate()', {"n": n})
    # A copy of the open store is what a killed process leaves.
    shutil.copytree(tmp_path / "s", tmp_path / "crashed")
    shutil.copytree(tmp_path / "s", tmp_path / "torn")
    s.close()
    wal = tmp_path / "torn" / "wal"
    segment = wal / sorted(os.listdir(wal))[-1]
    data = segment.read_bytes()
    assert len(data) >= 1 << 20
    end = records_end(data)
    segment.write_bytes(data[:end] + b"garbage" + data[end + 7:])
    for name, commits, torn in (("crashed", 3, None), ("torn", 3, 7)):
        with kw.Store.open(str(tmp_path / name)) as again:
            report = again.open_report()
            assert report["clean_close"] is False and report["commit_seq"] == commits, report
            assert report["torn_tail_bytes"] == torn, (name, report)


def test_garbage_after_the_last_record_of_a_live_journal_counts_its_own_bytes(kw, tmp_path):
    journal = tmp_path / "j"
    g = kw.Graph()
    g.start_journal(str(journal))
    for n in range(3):
        g.execute('g.add_v("x").property("n", n).iterate()', {"n": n})
    data = journal.read_bytes()
    end = records_end(data)
    assert len(data) - end > 1 << 19
    for garbage in (b"garbage", b"\x01", b"x" * 300):
        torn = tmp_path / "torn"
        torn.write_bytes(data[:end] + garbage + data[end + len(garbage):])
        _, report = kw.Graph.recover(None, [str(torn)])
        assert report["commits_replayed"] == 3 and report["torn_tail"] == len(garbage), report


def test_a_newer_single_file_store_is_refused_as_such(kw, tmp_path):
    path = tmp_path / "a.kvault"
    kw.Store.create_file(str(path)).close()
    data = bytearray(path.read_bytes())
    data[8:12] = (7).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    for opener in (kw.Store.open_file, kw.Store.open):
        with pytest.raises(kw.KnotwardenError) as e:
            opener(str(path))
        assert str(e.value).splitlines() == [
            "Error: Unsupported format version 7 of the single-file store: written by a newer Knotwarden "
            "(this build reads up to version 1)"], str(e.value)
        assert "disk is not full" not in (e.value.help or "")
    assert path.read_bytes() == bytes(data)


def test_a_new_store_onto_a_plain_file_is_refused_as_not_empty(kw, tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("x" * 140)
    source = kw.Store.create(str(tmp_path / "s"))
    source.graph.execute('g.add_v("x").iterate()')
    calls = [
        lambda p: kw.Store.create(p),
        lambda p: kw.Store.create_file(p),
        lambda p: source.fork(p),
        lambda p: source.repair_to(p),
    ]
    for call in calls:
        with pytest.raises(kw.KnotwardenError) as e:
            call(str(text))
        assert str(e.value).splitlines()[0] == f"Error: Cannot create a store in {text}: the directory is not empty"
        assert text.read_text() == "x" * 140
    source.close()
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.convert(str(tmp_path / "s"), str(text))
    assert str(e.value).splitlines()[0] == f"Error: Cannot create a store in {text}: the directory is not empty"


def test_a_journal_record_past_the_memory_limit_is_named(kw, tmp_path):
    journal = str(tmp_path / "j")
    g = kw.Graph()
    g.start_journal(journal)
    g.execute('g.add_v("x").iterate()')
    g.execute('g.add_v("x").property("s", p).iterate()', {"p": "a" * (32 << 20)})
    del g
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Graph.recover(None, [journal], memory_limit=16 << 20)
    first = str(e.value).splitlines()[0]
    assert first.startswith("Error: The record of commit 2 in journal 0 at byte "), first
    assert first.endswith(" bytes in memory, more than the memory limit of 16777216 bytes"), first


@pytest.mark.parametrize("name", ["a/b", "..", ".", "", "removing-x"])
def test_an_attic_id_that_names_no_entry_is_refused_with_the_id_as_given(kw, tmp_path, name):
    with kw.Store.create(str(tmp_path / "s")) as s:
        with pytest.raises(kw.KnotwardenError) as e:
            s.attic_restore(name)
        assert str(e.value).splitlines()[0] == f"Error: Cannot use the attic entry: {name} is not an attic entry name"
        assert e.value.cause == "unknown_attic_entry"


@pytest.mark.parametrize("atomic", [False, True])
def test_a_script_export_into_a_missing_folder_says_so_once(kw, tmp_path, atomic):
    path = tmp_path / "missing" / "x.kpack"
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute(f'g.export_snapshot("{path}")', atomic=atomic)
    lines = str(e.value).splitlines()
    assert lines[0].startswith(f"Error: Failed to write file '{path}': "), lines
    assert sum(str(path) in line for line in lines) <= 2, lines
    assert not any(line.startswith("Caused by: I/O error") or "Snapshot '" in line for line in lines), lines


def test_the_records_bound_grows_with_the_graph_unless_it_is_given(kw, tmp_path):
    # A graph of 20,000 vertices checkpointed: the next automatic checkpoint
    # waits for as many records, so 4,200 small commits (past the default
    # 4,096) add no snapshot; a store given the bound keeps it.
    cases = (({}, 4200, True), ({"checkpoint_records": None}, 4200, True), ({"checkpoint_records": 100}, 300, False))
    for k, (keywords, commits, grows) in enumerate(cases):
        path = str(tmp_path / f"store{k}")
        with kw.Store.create(path, **keywords) as s:
            g = s.graph
            g.set_limits(max_operations=10**9)
            g.execute('for i in 0..n { g.add_v("big").property("i", i).iterate(); }', {"n": 20000}, atomic=True)
            s.checkpoint()
            for i in range(commits):
                g.execute('g.add_v("x").iterate()')
            listed = [x["commit_seq"] for x in s.snapshots()]
        assert (listed == [0, 1]) == grows, (keywords, listed)
        with kw.Store.open(path) as again:
            replayed = again.open_report()["commits_replayed"]
            assert (replayed == commits) == grows, (keywords, replayed)
            assert again.graph.execute("g.v().count().next()") == 20000 + commits
            again.rollback(commit_seq=1)
            assert again.graph.execute("g.v().count().next()") == 20000


def store_records(caplog):
    return [r for r in caplog.records if r.name == "knotwarden.store"]


def test_the_stores_diagnostic_events_reach_python_logging_on_the_calling_thread(kw, tmp_path, caplog):
    # The background checkpoint warns on its own thread; the warning reaches
    # the "knotwarden" loggers at the next call into the module, on the
    # caller's thread, and an error that call raises is still what it raises.
    import threading
    caplog.set_level("DEBUG", logger="knotwarden")
    path = str(tmp_path / "s")
    s = kw.Store.create(path, checkpoint_records=20)
    g = s.graph
    with unwritable(os.path.join(path, "snapshots")):
        add_until_a_checkpoint_fails(s, g, 60)
        assert s.checkpoint_failure is not None
        warned = [r for r in store_records(caplog) if "the automatic checkpoint of " in r.getMessage()]
        assert warned, [r.getMessage() for r in caplog.records]
        assert all(r.levelname == "WARNING" and r.thread == threading.get_ident() for r in warned)
        assert s.checkpoint_failure in warned[-1].getMessage()
        caplog.clear()
        # More background failures may be queued by now; the checkpoint's
        # own error is the call's answer whatever is delivered beside it.
        with pytest.raises(kw.KnotwardenError, match="snapshot"):
            s.checkpoint()
        with pytest.warns(UserWarning):
            s.close()
        closing = [r for r in store_records(caplog) if r.getMessage().startswith("the checkpoint at the close of ")]
        assert len(closing) == 1 and closing[0].levelname == "WARNING", [r.getMessage() for r in caplog.records]


def test_a_logging_handler_that_calls_back_or_raises_changes_no_answer(kw, tmp_path, caplog):
    # Handlers run inside the call that delivers: one that calls the module
    # again gets its answer (the events wait, nothing recurses), one that
    # raises costs that event its later handlers, never the call its answer.
    import logging
    seen = []

    class CallsBack(logging.Handler):
        def emit(self, record):
            seen.append((record.getMessage(), s.checkpoint_failure, g.execute("1 + 1")))

    class Raises(logging.Handler):
        def emit(self, record):
            seen.append(("raised", None, None))
            raise RuntimeError("a handler that fails")

    logger = logging.getLogger("knotwarden")
    handlers = [CallsBack(), Raises()]
    for h in handlers:
        logger.addHandler(h)
    logger.setLevel(logging.DEBUG)
    try:
        path = str(tmp_path / "s")
        s = kw.Store.create(path, checkpoint_records=20)
        g = s.graph
        with unwritable(os.path.join(path, "snapshots")):
            added = add_until_a_checkpoint_fails(s, g, 0)
            assert g.execute("g.v().count().next()") == added
            called_back = [x for x in seen if x[0].startswith("the automatic checkpoint of ")]
            assert called_back and all(failure is not None and two == 2 for _, failure, two in called_back), seen
            assert ("raised", None, None) in seen
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                s.close()
    finally:
        for h in handlers:
            logger.removeHandler(h)
        logger.setLevel(logging.NOTSET)
