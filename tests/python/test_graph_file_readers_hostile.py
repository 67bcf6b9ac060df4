"""Every reader of GraphML and GraphSON files, given a path that names no
regular file: a FIFO, a socket, a character device, a directory or a loop of
symbolic links. Each is refused at once with the reason the store's calls
give, before a byte is read (a FIFO never waits for a writer, a device is
never read as a file), and the graph is left as it was; from Python, from
scripts (with and without a file root, inside atomic runs and dry runs, and
under a time-out)."""

import os
import socket
import stat
import time

import pytest

import knotwarden as kw
from fifo_guard import never_hang  # noqa: F401 (an autouse fixture)

COUNTS = "[g.v().count().next(), g.e().count().next()]"

REASONS = {
    "fifo": "it is a FIFO, not a regular file",
    "socket": "No such device or address",
    "device": "it is a character device, not a regular file",
    "directory": "it is a directory, not a regular file",
    "symlink loop": "Too many levels of symbolic links",
}


def make_hostile(folder, kind, name):
    path = folder / name
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
        s.close()
    elif kind == "device":
        # /dev/zero never ends: read as a file it would fill a size limit.
        path.symlink_to("/dev/zero")
    elif kind == "directory":
        path.mkdir()
    else:
        path.symlink_to(folder / (name + ".other"))
        (folder / (name + ".other")).symlink_to(path)
    return path


def python_readers():
    def into(method):
        def read(path):
            g = kw.Graph.tinkerpop_modern()
            try:
                getattr(g, method)(path)
            finally:
                assert g.execute(COUNTS) == [6, 6]
        return read

    return {
        "Graph.from_graphml": lambda p: kw.Graph.from_graphml(p),
        "Graph.from_graphml with memory_limit": lambda p: kw.Graph.from_graphml(p, memory_limit=64 << 20),
        "Graph.from_graphson": lambda p: kw.Graph.from_graphson(p),
        "Graph.from_graphson with memory_limit": lambda p: kw.Graph.from_graphson(p, memory_limit=64 << 20),
        "Graph.import_graphml": into("import_graphml"),
        "Graph.import_graphson": into("import_graphson"),
    }


SCRIPTS = {
    "g.import_graphml": 'g.import_graphml(p)',
    "g.import_graphson": 'g.import_graphson(p)',
    "GraphSource::file": 'GraphSource::file(p).v().count().next()',
}
RUNS = {
    "plain": lambda g, script, binds, policy: g.execute(script, binds, policy=policy),
    "atomic": lambda g, script, binds, policy: g.execute(script, binds, policy=policy, atomic=True),
    "dry run": lambda g, script, binds, policy: g.dry_run(script, binds, policy=policy),
    "time-out": lambda g, script, binds, policy: g.execute(script, binds, policy=policy, timeout=1),
}


@pytest.mark.parametrize("kind", list(REASONS))
@pytest.mark.parametrize("ending", ["graphml", "json"])
def test_python_readers_refuse_what_is_not_a_file(tmp_path, kind, ending):
    path = str(make_hostile(tmp_path, kind, f"x.{ending}"))
    for name, read in python_readers().items():
        if ("graphml" in name.lower()) != (ending == "graphml"):
            continue
        started = time.monotonic()
        with pytest.raises(kw.KnotwardenError) as raised:
            read(path)
        assert f"Failed to read file '{path}': {REASONS[kind]}" in str(raised.value), name
        # Refused at open, not after a read ran into a limit.
        assert time.monotonic() - started < 30, name


@pytest.mark.parametrize("kind", list(REASONS))
@pytest.mark.parametrize("rooted", [False, True], ids=["no file root", "file root"])
def test_script_readers_refuse_what_is_not_a_file(tmp_path, kind, rooted):
    if rooted and kind == "device":
        if os.geteuid() != 0:
            pytest.skip("a device node inside the root needs root")
    policy = kw.AccessPolicy.allow_all().with_file_root(str(tmp_path)) if rooted else None
    g = kw.Graph.tinkerpop_modern()
    for ending in ("graphml", "json"):
        name = f"x.{ending}"
        if rooted and kind == "device":
            os.mknod(tmp_path / name, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
            path = tmp_path / name
        else:
            path = make_hostile(tmp_path, kind, name)
        for script_name, script in SCRIPTS.items():
            if script_name.endswith("graphml") and ending != "graphml":
                continue
            if script_name.endswith("graphson") and ending != "json":
                continue
            for run_name, run in RUNS.items():
                shown = str(tmp_path / name)
                given = name if rooted else str(path)
                with pytest.raises(kw.KnotwardenError) as raised:
                    run(g, script, {"p": given}, policy)
                text = str(raised.value)
                # Under a root a loop already stops the walk that checks
                # the path, which names it as given.
                assert REASONS[kind] in text and (shown in text or f"'{given}'" in text), (script_name, run_name, text)
                assert g.execute(COUNTS) == [6, 6]
