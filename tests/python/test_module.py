"""What `import knotwarden` gives: the classes, the exception hierarchy, their
documentation and text signatures."""

import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import knotwarden as kw

NAMES = ["Graph", "AccessPolicy", "DryRunResult", "Store", "KnotwardenError",
         "PermissionDeniedError", "CommitRejectedError", "ReturnedClosureError"]


def test_all_lists_the_eight_names_in_order():
    assert kw.__all__ == NAMES
    for name in NAMES:
        assert getattr(kw, name).__module__ == "knotwarden"
        assert getattr(kw, name).__qualname__ == name


def test_module_documentation():
    assert kw.__doc__ == (
        "Python bindings of the Knotwarden in-memory graph traversal engine: run Gremlin "
        "scripts against\na `Graph` and get native Python values back. See `Graph`, "
        "`AccessPolicy` and `KnotwardenError`.")


def test_exception_hierarchy_and_help():
    assert issubclass(kw.KnotwardenError, Exception)
    for sub in (kw.PermissionDeniedError, kw.CommitRejectedError, kw.ReturnedClosureError):
        assert sub.__bases__ == (kw.KnotwardenError,)
        assert sub.help is None
    assert kw.KnotwardenError.help is None
    assert kw.KnotwardenError.__doc__.startswith(
        "Raised for any script/engine error: parse errors, TraverserError, GraphSON/GraphML "
        "import errors.\n\nCarries a `help` attribute")
    assert kw.PermissionDeniedError.__doc__.endswith("denied traversal did not run.")
    assert kw.ReturnedClosureError.__doc__.endswith(
        "back. Return data instead: run the closure inside the script and return its result.")
    assert kw.CommitRejectedError.__doc__.startswith(
        "Raised when a commit hook of the graph vetoed the commit: everything the unit "
        "changed was\nrolled back. Python cannot register commit hooks in 0.1.0, so this is "
        "raised only for a\n")


def test_text_signatures():
    sig = inspect.signature(kw.Graph)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("memory_limit", inspect.Parameter.KEYWORD_ONLY, None),
        ("memory_headroom", inspect.Parameter.KEYWORD_ONLY, None)]
    assert kw.Graph.__text_signature__ == "(*, memory_limit=None, memory_headroom=None)"
    assert kw.Graph.__doc__.startswith("A Knotwarden graph.")
    sig = inspect.signature(kw.AccessPolicy)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("rules", inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty),
        ("file_root", inspect.Parameter.KEYWORD_ONLY, None)]
    assert kw.AccessPolicy.__doc__.startswith(
        "Which actions a script may perform on which kinds of resource, plus an optional "
        "file root\nthat confines file access to one directory.")
    assert kw.AccessPolicy.__doc__.endswith(
        "``PermissionDeniedError`` before the denied traversal runs.")
    assert kw.DryRunResult.__doc__.endswith("Immutable; more fields may be added later.")
    assert kw.DryRunResult.__text_signature__ is None
    params = inspect.signature(kw.Graph.execute).parameters
    assert list(params) == ["self", "script", "params", "atomic", "policy", "timeout"]
    for method, names in [
            ("from_graphml", ["path", "schema", "mode", "memory_limit", "memory_headroom"]),
            ("import_graphson", ["self", "path"]),
            ("set_schema", ["self", "schema", "mode", "policy"]),
            ("infer_schema", ["self", "policy"])]:
        assert list(inspect.signature(getattr(kw.Graph, method)).parameters) == names, method


@pytest.mark.parametrize("cls", ["Store", "DryRunResult"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(kw, cls)()


def test_the_store_history_methods_are_registered():
    for name in ("backup", "rollback", "attic", "attic_restore", "fork", "repair_to", "convert", "open_backup",
                 "restore_backup"):
        assert callable(getattr(kw.Store, name)), name


def test_the_module_users_import_holds_only_the_names_of_all():
    # The copy the tests load carries knotwarden._testing; the one beside it,
    # which users import, must not.
    users = Path(kw.__file__).resolve().parents[1] / "python"
    shown = ("import knotwarden as k; "
             "print(sorted(n for n in vars(k) if not n.startswith('__') and n not in k.__all__))")
    out = subprocess.run([sys.executable, "-c", shown], env=dict(os.environ, PYTHONPATH=str(users)),
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    assert hasattr(kw, "_testing")
