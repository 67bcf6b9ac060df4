"""The group-commit benchmark runs only where its syncs reach a device: a
directory in memory is refused before anything is written there (its raw
append loops would otherwise write gigabytes into RAM)."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench", "group_commit_bench.py")


def memory_dir():
    """A directory of a tmpfs of this machine, or None."""
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        for line in table:
            fields = line.split()
            kind = line.split(" - ", 1)[1].split()[0] if " - " in line else ""
            if kind == "tmpfs" and os.path.isdir(fields[4]) and os.access(fields[4], os.W_OK):
                return fields[4]
    return None


def run_bench(args, env=None):
    # Each contestant gets no time at all: a guard that failed to refuse
    # writes next to nothing where it should not.
    return subprocess.run([sys.executable, BENCH, *args], capture_output=True, text=True, timeout=120,
                          env=env if env is not None else os.environ.copy())


@pytest.mark.parametrize("where", ["the tmpfs itself", "a folder inside it", "its default temporary folder"])
def test_a_directory_in_memory_is_refused_and_left_as_it_was(where, tmp_path):
    shm = memory_dir()
    if shm is None:
        pytest.skip("no writable tmpfs on this machine")
    inside = os.path.join(shm, f"kw-gcb-{os.getpid()}")
    os.makedirs(inside, exist_ok=True)
    try:
        env = os.environ.copy()
        if where == "the tmpfs itself":
            args, named = ["1", "0", shm, "1"], shm
        elif where == "a folder inside it":
            args, named = ["1", "0", inside, "1"], inside
        else:
            env["TMPDIR"] = inside
            args, named = ["1", "0"], inside
        before = sorted(os.listdir(inside))
        done = run_bench(args, env)
        assert done.returncode == 2, done.stderr
        assert f"{named} is on a tmpfs (in memory)" in done.stderr
        assert "--allow-tmpfs" in done.stderr
        assert done.stdout == ""
        assert sorted(os.listdir(inside)) == before
    finally:
        os.rmdir(inside)


def test_a_missing_directory_is_refused_with_its_name(tmp_path):
    missing = str(tmp_path / "absent")
    done = run_bench(["1", "0", missing, "1"])
    assert done.returncode == 2
    assert f"{missing} is not a directory" in done.stderr
    assert not os.path.exists(missing)
