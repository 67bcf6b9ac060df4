"""What a store tells its caller when something did not happen: a
checkpoint that keeps failing, the texts of refusals and the figures of its
reports."""

import contextlib
import os
import shutil
import subprocess
import warnings

import pytest


def add(g, n=1):
    for _ in range(n):
        g.execute('g.add_v("x").iterate()')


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
        add(g, 60)
        added = 60
        # The thread tried (and failed) once the WAL held 20 records.
        while s.checkpoint_failure is None and added < 260:
            add(g)
            added += 1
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
