"""scripts/run-python-tests keeps what a sanitizer says when it ends a
process: pytest holds fd 2 captured while a test runs, so the report would
otherwise die with the process and its log end in a row of dots. Planted
test files die in each of the ways a sanitizer ends a process, in the
pytest process itself and in a child a test starts; the runner's output
names the test and carries the report, and the run fails."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import REPO, _BUILD, plain_env

RUNNER = REPO / "scripts" / "run-python-tests"

pytestmark = pytest.mark.skipif("libubsan" not in os.environ.get("LD_PRELOAD", ""),
                                reason="the module is not built with the sanitizers")

# What each planted fault runs, and what its report says. They go through
# the sanitizer runtimes the interpreter has preloaded, as the module's own
# faults would: UndefinedBehaviorSanitizer's halt (status 1, nothing on the
# terminal) and AddressSanitizer's abort.
FAULTS = {
    "undefined": ("""
        import ctypes
        class Location(ctypes.Structure):
            _fields_ = [("file", ctypes.c_char_p), ("line", ctypes.c_uint32),
                        ("column", ctypes.c_uint32)]
        where = Location(b"planted.cpp", 7, 3)
        ctypes.CDLL(None).__ubsan_handle_builtin_unreachable(ctypes.byref(where))
        """, "planted.cpp:7:3: runtime error: execution reached an unreachable program point"),
    "address": ("""
        import ctypes
        buf = ctypes.create_string_buffer(64)
        ctypes.CDLL(None).memcpy(buf, ctypes.byref(buf, 8), 32)
        """, "AddressSanitizer: memcpy-param-overlap"),
}


def planted(tmp_path, fault, where):
    code, _ = FAULTS[fault]
    body = textwrap.indent(textwrap.dedent(code), "    ")
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "test_first.py").write_text(
        "def test_fine():\n    pass\n\n\ndef test_also_fine():\n    pass\n")
    if where == "pytest process":
        dies = f"def test_dies():\n{body}\n"
    else:
        # The child inherits the environment the runner gave the pytest
        # process, as the tests' own children do; the test itself passes.
        dies = ("import os, subprocess, sys\n\n\ndef test_dies():\n"
                f"    code = {textwrap.dedent(code)!r}\n"
                "    subprocess.run([sys.executable, '-c', code], env=os.environ, check=False)\n")
    (tests / "test_second.py").write_text(dies + "\n\ndef test_after():\n    pass\n")
    return [tests / "test_first.py", tests / "test_second.py"]


def run_runner(tmp_path, files, processes=1):
    # A build folder of its own, sharing the built module, so that the
    # run's logs and times never touch those of the run this test is in.
    build = tmp_path / "build"
    if not build.exists():
        build.mkdir()
        for name in ("python", "python-testing"):
            (build / name).symlink_to(_BUILD / name)
    env = plain_env()
    env["KW_BUILD"] = str(build)
    # The temporary folders a failed run keeps stay with this test's own.
    env["TMPDIR"] = str(tmp_path)
    env.pop("PYTEST_CURRENT_TEST", None)
    return subprocess.run([sys.executable, str(RUNNER), str(processes), *map(str, files)],
                          capture_output=True, text=True, env=env, cwd=REPO, check=False)


# A child keeps AddressSanitizer's routing through the options it inherits;
# UndefinedBehaviorSanitizer's is set by the runner's plugin inside the
# pytest process alone (a child's report stays on the child's own fd 2,
# which the test that started it reads).
CASES = [(fault, where) for fault in sorted(FAULTS) for where in ("pytest process", "child")
         if (fault, where) != ("undefined", "child")]


def last_test(out):
    """The test a failed process's report names as its last."""
    return out.split("its last test: ", 1)[1].splitlines()[0].strip()


@pytest.mark.parametrize("fault, where", CASES)
def test_a_sanitizer_report_is_printed_with_the_test_it_ended(tmp_path, fault, where):
    files = planted(tmp_path, fault, where)
    result = run_runner(tmp_path, files)
    out = result.stdout
    assert result.returncode == 1, out + result.stderr
    assert FAULTS[fault][1] in out, out
    # The report is printed in full, stack included.
    assert "#0 " in out.split(FAULTS[fault][1], 1)[1], out
    if where == "pytest process":
        assert "wrote no summary" in out
        assert last_test(out).endswith("test_second.py::test_dies"), out
        assert "(pytest process 1, in " in out
    else:
        # The test passed and the run went on, but a report fails it all the same.
        assert "a process that a test of pytest process 1 started" in out, out
        assert "== 4 passed" in out, out
    assert "SANITIZER report of pid" in out.split("-- failed in all processes:", 1)[1]


def test_a_clean_run_keeps_no_report_and_a_later_run_forgets_the_earlier_one(tmp_path):
    files = planted(tmp_path, "undefined", "pytest process")
    assert run_runner(tmp_path, files).returncode == 1
    work = tmp_path / "build" / "python-tests"
    assert list(work.glob("shard-0.sanitizer.*"))
    files[1].write_text("def test_dies():\n    pass\n")
    again = run_runner(tmp_path, files)
    assert again.returncode == 0, again.stdout
    assert "sanitizer report" not in again.stdout
    assert "== 3 passed" in again.stdout


def test_a_hung_test_that_the_fifo_guard_ends_shows_its_stacks(tmp_path):
    # The guard ends the process with status 1, as a sanitizer's halt does.
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "conftest.py").write_text(
        f"import sys\nsys.path.insert(0, {str(REPO / 'tests' / 'python')!r})\n"
        "import fifo_guard\nfifo_guard.HANG_SECONDS = 1\n")
    (tests / "test_hangs.py").write_text(
        "import time\nfrom fifo_guard import never_hang  # noqa: F401\n\n\n"
        "def test_fine():\n    pass\n\n\ndef test_stuck_in_a_wait():\n    time.sleep(600)\n")
    result = run_runner(tmp_path, [tests / "test_hangs.py"])
    out = result.stdout
    assert result.returncode == 1, out
    assert "ended with status 1 and wrote no summary" in out, out
    # (pytest names a test from its rootdir, which depends on where the
    # planted files lie against the checkout.)
    assert last_test(out).endswith("test_hangs.py::test_stuck_in_a_wait"), out
    assert "Timeout (0:00:01)!" in out, out
    assert "test_hangs.py\", line 10 in test_stuck_in_a_wait" in out, out


def test_a_process_a_signal_ends_names_the_signal_and_its_test(tmp_path):
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "test_killed.py").write_text(
        "import os, signal\n\n\ndef test_fine():\n    pass\n\n\n"
        "def test_killed():\n    os.kill(os.getpid(), signal.SIGKILL)\n")
    result = run_runner(tmp_path, [tests / "test_killed.py"])
    assert result.returncode == 1, result.stdout
    assert "was killed by SIGKILL and wrote no summary; its last test: " in result.stdout, result.stdout
    assert last_test(result.stdout).endswith("test_killed.py::test_killed"), result.stdout
