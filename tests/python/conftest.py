"""Shared set-up of the Python tests: the module comes from the build folder
(scripts/kw-python preloads the sanitizer runtimes that the test build
needs), in its python-testing copy, which carries the test hooks
knotwarden._testing."""

import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
_BUILD = Path(os.environ.get("KW_BUILD", REPO / "build" / "test"))
sys.path.insert(0, str(_BUILD / "python-testing"))


def plain_env():
    """This environment without the sanitizer runtimes scripts/kw-python
    preloads, for the programs a test starts that never load the module
    (gdb, the plain-Python tools): the runtimes would only slow them."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


@pytest.fixture
def fork_helper():
    """Children forked from one interpreter that holds the module
    (kill_children.py), for tests that start and kill many."""
    from kill_children import ForkHelper
    with ForkHelper(_BUILD / "python-testing") as helper:
        yield helper


@pytest.fixture
def kw():
    import knotwarden
    return knotwarden


@pytest.fixture
def modern(kw):
    return kw.Graph.tinkerpop_modern()


@pytest.fixture
def run(kw):
    """Runs a named test job through the worker road of Graph.execute."""
    return kw._testing.run
