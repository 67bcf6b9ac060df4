"""Keeps the name of the test a pytest process is running in the file that
KW_RUNNING_TEST names (scripts/run-python-tests loads it with `-p`), and
sends UndefinedBehaviorSanitizer's reports to KW_SANITIZER_LOG.<pid>.

A process that a sanitizer or a signal ends prints no summary: this file
is then all that tells which test it died in. It is rewritten whole at each
test's start and after its end, so a reader sees one name, never a torn
line, and a death between tests or after the last one says so."""

import ctypes
import os


def _route_undefined_behaviour_reports():
    """Each sanitizer runtime carries its own report file, and each sets it
    from its log_path at start through the exported
    __sanitizer_set_report_path; with AddressSanitizer's runtime loaded
    first, UndefinedBehaviorSanitizer's call lands in AddressSanitizer's
    copy, so its own reports stay on fd 2, which pytest holds captured.
    Looked up through its own handle, the function is its own."""
    prefix = os.environ.get("KW_SANITIZER_LOG")
    if not prefix:
        return
    try:
        runtime = ctypes.CDLL("libubsan.so.1", mode=os.RTLD_NOLOAD)
    except OSError:
        return  # not loaded: a build without the sanitizers
    runtime.__sanitizer_set_report_path(os.fsencode(prefix))


_route_undefined_behaviour_reports()


def _note(text):
    path = os.environ.get("KW_RUNNING_TEST")
    if not path:
        return
    partial = f"{path}.{os.getpid()}"
    with open(partial, "w") as f:
        f.write(text + "\n")
    os.replace(partial, path)


def pytest_runtest_logstart(nodeid, location):
    _note(nodeid)


def pytest_runtest_logfinish(nodeid, location):
    _note(f"after {nodeid} (between tests)")


def pytest_sessionfinish(session, exitstatus):
    _note(f"the end of the run (its tests done, exit status {exitstatus})")
