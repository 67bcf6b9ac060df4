"""What a Python user brings: paths as pathlib.Path or any os.PathLike (or
bytes) wherever the module takes a file or folder, and the attributes every
KnotwardenError carries."""

import os
import pathlib

import pytest

import knotwarden as kw


class Fspath:
    """An os.PathLike that is neither str nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# Each way of naming a file, made from its text.
FORMS = {
    "pathlib": pathlib.Path,
    "pathlike-str": lambda p: Fspath(str(p)),
    "pathlike-bytes": lambda p: Fspath(os.fsencode(p)),
    "bytes": os.fsencode,
}


@pytest.fixture(params=list(FORMS))
def as_path(request):
    return FORMS[request.param]


def small_graph():
    g = kw.Graph()
    g.execute('g.add_v("a").property("n", 1).as("x").add_v("b").add_e("e").from("x").iterate()')
    return g


def count(g):
    return g.execute("g.v().count().next()")


def test_graph_files_take_every_path_form(tmp_path, as_path):
    g = small_graph()
    g.save(as_path(tmp_path / "g.kpack"))
    assert count(kw.Graph.load(as_path(tmp_path / "g.kpack"))) == 2
    for fmt in ("graphml", "graphson"):
        target = tmp_path / f"g.{fmt}"
        getattr(g, f"export_{fmt}")(as_path(target))
        assert target.exists()
        assert count(getattr(kw.Graph, f"from_{fmt}")(as_path(target))) == 2
        other = kw.Graph()
        getattr(other, f"import_{fmt}")(as_path(target))
        assert count(other) == 2


def test_journals_take_every_path_form(tmp_path, as_path):
    g = small_graph()
    g.save(as_path(tmp_path / "g.kpack"))
    g.start_journal(as_path(tmp_path / "g.journal"))
    g.execute('g.add_v("c").iterate()')
    del g
    back, report = kw.Graph.recover(as_path(tmp_path / "g.kpack"), [as_path(tmp_path / "g.journal")])
    assert count(back) == 3 and report["commits_replayed"] == 1


def test_store_paths_take_every_path_form(tmp_path, as_path):
    with kw.Store.create(as_path(tmp_path / "s")) as store:
        store.graph.execute('g.add_v("a").iterate()')
        store.checkpoint()
        store.backup(as_path(tmp_path / "b"))
        store.fork(as_path(tmp_path / "f"))
    with kw.Store.open(as_path(tmp_path / "s")) as store:
        assert count(store.graph) == 1
        store.repair_to(as_path(tmp_path / "r"))
    with kw.Store.open_backup(as_path(tmp_path / "b")) as store:
        assert count(store.graph) == 1
    kw.Store.restore_backup(as_path(tmp_path / "b"))
    kw.Store.convert(as_path(tmp_path / "f"), as_path(tmp_path / "one.kwstore"), single_file=True)
    with kw.Store.open_file(as_path(tmp_path / "one.kwstore")) as store:
        assert count(store.graph) == 1
    with kw.Store.create_file(as_path(tmp_path / "two.kwstore")) as store:
        assert count(store.graph) == 0


def test_folders_and_roots_take_every_path_form(tmp_path, as_path):
    g = small_graph()
    assert g.queries(as_path(tmp_path)) == []
    policy = kw.AccessPolicy.allow_all().with_file_root(as_path(tmp_path))
    assert policy.file_root == os.path.realpath(tmp_path) or policy.file_root == str(tmp_path)
    assert kw.AccessPolicy(file_root=as_path(tmp_path)).file_root == policy.file_root


@pytest.mark.parametrize("bad", [1, 2.5, None, ["a"], object()])
def test_a_path_of_another_type_is_refused_by_name(tmp_path, bad):
    g = kw.Graph()
    with pytest.raises(TypeError, match=r"argument 'path' must be str or os\.PathLike, not "):
        g.save(bad)
    with pytest.raises(TypeError, match="argument 'path' must be str or os.PathLike"):
        kw.Store.create(bad)
    with pytest.raises(TypeError, match="argument 'journals' must be str or os.PathLike"):
        kw.Graph.recover(None, [bad])


def test_a_path_like_that_fails_or_gives_a_nul_is_refused(tmp_path):
    class Broken:
        def __fspath__(self):
            raise RuntimeError("no path today")

    with pytest.raises(RuntimeError, match="no path today"):
        kw.Graph().save(Broken())
    with pytest.raises(TypeError):
        kw.Graph().save(Fspath(3))
    with pytest.raises(ValueError, match="embedded null character in path"):
        kw.Graph().save(pathlib.Path(str(tmp_path / "a\0b")))


def error_of(call):
    with pytest.raises(kw.KnotwardenError) as e:
        call()
    return e.value


@pytest.mark.parametrize("make", [
    lambda: error_of(lambda: kw.Graph().execute("1 +")),                          # a script's error
    lambda: error_of(lambda: kw.Graph().execute("x", {"x": object()})),          # a parameter refused
    lambda: error_of(lambda: kw.Graph.from_graphml("/nonexistent/g.graphml")),
    lambda: kw.KnotwardenError("made by the user"),
    lambda: kw.PermissionDeniedError("made by the user"),
])
def test_every_error_has_help_and_cause(make):
    e = make()
    assert isinstance(e, kw.KnotwardenError)
    assert hasattr(e, "help") and hasattr(e, "cause")
    assert e.cause is None


def test_file_errors_under_a_root_name_the_file_there(tmp_path):
    """Under a file root, a relative path alone does not say which file a
    failure was about: the message gives the file the path resolves to."""
    root = os.path.realpath(tmp_path)
    policy = kw.AccessPolicy.allow_all().with_file_root(root)
    g = small_graph()
    for fmt in ("graphml", "graphson"):
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute(f'g.export_{fmt}("sub/r.{fmt}")', policy=policy)
        assert f"Failed to write file '{root}/sub/r.{fmt}'" in str(e.value)
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute(f'g.import_{fmt}("gone.{fmt}")', policy=policy)
        assert f"Failed to read file '{root}/gone.{fmt}'" in str(e.value)
        # The success answer keeps the path as the script wrote it.
        assert g.execute(f'g.export_{fmt}("r.{fmt}")', policy=policy).endswith(f" to r.{fmt}")
