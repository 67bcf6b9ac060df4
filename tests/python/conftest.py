"""Shared set-up of the Python tests: the module comes from the build folder
(scripts/kw-python puts it on the path and preloads the sanitizer runtimes
that the test build needs)."""

import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
_BUILD = Path(os.environ.get("KW_BUILD", REPO / "build" / "test"))
if str(_BUILD / "python") not in sys.path:
    sys.path.insert(0, str(_BUILD / "python"))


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
