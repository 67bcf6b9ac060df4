"""Every reader of GraphML and GraphSON files, given a path that names no
regular file: a FIFO, a socket, a character device, a directory or a loop of
symbolic links. Each is refused at once with the reason the store's calls
give, before a byte is read (a FIFO never waits for a writer, a device is
never read as a file), and the graph is left as it was; from Python, from
scripts (with and without a file root, inside atomic runs and dry runs, and
under a time-out)."""

import os
import shutil
import socket
import stat
import time

import pytest

import knotwarden as kw
from fifo_guard import never_hang  # noqa: F401 (an autouse fixture)
from path_state import put_fifo, put_folder, put_link_loop
from path_watch import act_when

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


# A file changed while a reader reads it: once the reader holds the file
# open, a thread moves the file away and puts a FIFO, a folder or a link
# loop in its place, or cuts it short or grows it where it is. The reader
# goes on through the descriptor it opened, so a swap changes nothing of the
# answer; a file cut short fails saying so, or (read before the cut reached
# it) answers whole; a file grown by blank lines answers whole.
# Nothing waits for ever, and a graph read into is whole or as it was.

SWAP_NODES = 150000


def swapped_for(put):
    def change(path):
        os.rename(path, path + ".moved")
        put(path)
    return change


def cut_short(path):
    os.truncate(path, os.path.getsize(path) // 2)


def grown(path):
    with open(path, "ab") as f:
        f.write(b"\n" * (1 << 20))


CHANGES = {
    "swapped for a FIFO": swapped_for(put_fifo),
    "swapped for a folder": swapped_for(put_folder),
    "swapped for a link loop": swapped_for(put_link_loop),
    "cut short": cut_short,
    "grown": grown,
}


def held_open(path, first_seen={}):
    """Whether a descriptor of this process names `path` and its reader has
    begun: the reader measures the file right after opening it, and a cut
    that falls before that measure is a file that was short when opened,
    which fails as a malformed one. A reader that reads past its offset
    (`pread`) is taken as begun 20 ms after its descriptor is seen."""
    path = os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != path:
                continue
            with open(f"/proc/self/fdinfo/{fd}") as info:
                pos = int(next(line for line in info if line.startswith("pos:")).split()[1])
        except (OSError, StopIteration, ValueError):
            continue
        seen = first_seen.setdefault((path, fd), time.monotonic())
        if pos > 0 or time.monotonic() - seen > 0.02:
            first_seen.clear()
            return True
    return False


@pytest.fixture(scope="module")
def files_to_change(tmp_path_factory):
    folder = tmp_path_factory.mktemp("changed-while-read")
    nodes = "".join(f'<node id="n{i}"><data key="s">value {i}</data></node>' for i in range(SWAP_NODES))
    # Text ids, which no id of the modern graph read into meets.
    edges = "".join(f'<edge id="e{i}" source="n{i}" target="n{i + 1}"/>' for i in range(0, SWAP_NODES - 1, 3))
    graphml = folder / "big.graphml"
    graphml.write_text('<?xml version="1.0"?><graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
                       '<key id="s" for="node" attr.name="s" attr.type="string"/><graph edgedefault="directed">'
                       + nodes + edges + "</graph></graphml>")
    g = kw.Graph.from_graphml(str(graphml))
    whole = g.execute(COUNTS)
    graphson = folder / "big.json"
    g.export_graphson(str(graphson))
    snapshot = folder / "big.kpack"
    g.save(str(snapshot))
    module = folder / "big.vesk"
    module.write_text("// " + "x" * (32 << 20) + "\nexport const x = 41;\n")
    return {"graphml": graphml, "json": graphson, "kpack": snapshot, "vesk": module}, whole


def into_modern(read):
    """What `read` added to the modern graph; on a failure, the graph is
    as it was."""
    g = kw.Graph.tinkerpop_modern()
    try:
        read(g)
    except kw.KnotwardenError:
        assert g.execute(COUNTS) == [6, 6]
        raise
    after = g.execute(COUNTS)
    return [after[0] - 6, after[1] - 6]


def script_reader(script, run):
    def read(p, folder):
        added = into_modern(lambda g: run(g, script, {"p": p}, kw.AccessPolicy.allow_all()))
        # A dry run leaves the graph as it was whatever it read.
        if run is RUNS["dry run"]:
            assert added == [0, 0]
            return None
        return added
    return read


def module_reader(run):
    def read(p, folder):
        g = kw.Graph()
        policy = kw.AccessPolicy.allow_all().with_file_root(str(folder))
        answer = run(g, 'import "big" as m; m::x + 1', {}, policy)
        return answer.result if isinstance(answer, kw.DryRunResult) else answer
    return read


# reader name -> (the file it reads, the call of its path and folder, and
# what a whole read answers where that is not the file's counts). A call
# that answers None has nothing to compare (a dry run).
CHANGED_READERS = {
    "Graph.from_graphml": ("graphml", lambda p, folder: kw.Graph.from_graphml(p).execute(COUNTS), None),
    "Graph.from_graphson": ("json", lambda p, folder: kw.Graph.from_graphson(p).execute(COUNTS), None),
    "Graph.import_graphml": ("graphml", lambda p, folder: into_modern(lambda g: g.import_graphml(p)), None),
    "Graph.import_graphson": ("json", lambda p, folder: into_modern(lambda g: g.import_graphson(p)), None),
    "Graph.load": ("kpack", lambda p, folder: kw.Graph.load(p).execute(COUNTS), None),
}
for _run_name, _run in RUNS.items():
    CHANGED_READERS[f"g.import_graphml, {_run_name}"] = ("graphml", script_reader("g.import_graphml(p)", _run), None)
    CHANGED_READERS[f"g.import_graphson, {_run_name}"] = ("json", script_reader("g.import_graphson(p)", _run), None)
    CHANGED_READERS[f"import, {_run_name}"] = ("vesk", module_reader(_run), 42)


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("reader", list(CHANGED_READERS))
def test_a_file_changed_while_it_is_read(tmp_path, files_to_change, reader, change):
    files, whole = files_to_change
    ending, read, answer = CHANGED_READERS[reader]
    path = str(tmp_path / f"big.{ending}")
    shutil.copyfile(files[ending], path)
    expected = answer if answer is not None else whole
    # Checked often: opening the file creates nothing to wake the thread.
    finish = act_when(str(tmp_path), lambda: held_open(path), lambda: CHANGES[change](path) or True,
                      recheck_seconds=0.0002)
    try:
        got = read(path, str(tmp_path))
        failure = None
    except kw.KnotwardenError as e:
        got, failure = None, str(e)
    finally:
        made = bool(finish())
        # The copies are large: each row leaves none behind.
        for left in os.listdir(tmp_path):
            shutil.rmtree(tmp_path / left) if (tmp_path / left).is_dir() and not (tmp_path / left).is_symlink() \
                else os.unlink(tmp_path / left)
    if failure is not None and "evaluationTimeout" not in failure:
        # Only a file cut short may fail, and says so; a swapped name is
        # never read again once the file is open, and what grew after the
        # content is blank.
        assert made and change == "cut short", (reader, change, failure)
        assert "cut short while it was read" in failure or "truncated" in failure, (reader, failure)
    elif failure is None and got is not None:
        assert got == expected, (reader, change, made)
