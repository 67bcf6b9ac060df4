"""Shared set-up of the Python tests: the module comes from the build folder
(scripts/kw-python preloads the sanitizer runtimes that the test build
needs), in its python-testing copy, which carries the test hooks
knotwarden._testing."""

import os
import shutil
import sys
import tempfile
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


@pytest.fixture(scope="module")
def _module_fork_helper():
    from kill_children import ForkHelper
    with ForkHelper(_BUILD / "python-testing") as helper:
        yield helper


@pytest.fixture
def fork_helper(_module_fork_helper):
    """Children forked from one interpreter that holds the module
    (kill_children.py), for tests that start and kill many. One helper
    serves every test of a module (each one started costs an import of the
    sanitized module); what a test leaves running is killed when it ends."""
    yield _module_fork_helper
    _module_fork_helper.kill_started()


@pytest.fixture
def kw():
    import knotwarden
    return knotwarden


# Imports scan a file ahead of the reader on worker threads from 16 MiB on,
# in regions of 2 MiB. The fixture below lowers both sixteen times, so that a
# file of a few MiB takes the roads of a large one (workers, several regions,
# the reader fed by them) for a fraction of the bytes; a test keeps at least
# one file past the real size.
SMALL_SCAN_AHEAD_FROM = 1 << 20


@pytest.fixture
def small_scan_ahead(kw):
    kw._testing.scan_ahead_sizes(SMALL_SCAN_AHEAD_FROM, 128 << 10)
    yield SMALL_SCAN_AHEAD_FROM
    kw._testing.scan_ahead_sizes()


@pytest.fixture
def modern(kw):
    return kw.Graph.tinkerpop_modern()


@pytest.fixture
def run(kw):
    """Runs a named test job through the worker road of Graph.execute."""
    return kw._testing.run


@pytest.fixture
def each_when_read(kw):
    """Runs a call with every GraphML or GraphSON import in it adding each
    vertex and each edge with an id as it is read: the road the runs are
    held to."""
    def call(f):
        kw._testing.imports_add_each_when_read(True)
        try:
            return f()
        finally:
            kw._testing.imports_add_each_when_read(False)
    return call


@pytest.fixture(params=["disk", "tmpfs"])
def commit_folder(request, tmp_path):
    """A folder on the test's disk, or in /dev/shm, where a sync costs less
    than waking a thread (the waiters do not gather there)."""
    if request.param == "disk":
        yield tmp_path
        return
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm here")
    folder = tempfile.mkdtemp(dir="/dev/shm", prefix="kw-test-")
    try:
        yield Path(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
