"""The wheel's build backend sizes its parallel compiles by the processors
this process may run on and by the machine's free memory, not by the count
of processors the machine has."""

import importlib.util
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
GiB = 1 << 30


@pytest.fixture
def backend():
    spec = importlib.util.spec_from_file_location(
        "knotwarden_build_under_test", REPO / "tools" / "build_backend" / "knotwarden_build.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def jobs_of_build(backend, monkeypatch, tmp_path):
    """The -j the backend passes to `cmake --build`, with CMake not run."""
    commands = []
    monkeypatch.setattr(subprocess, "run", lambda cmd, **kw: commands.append(cmd))
    monkeypatch.setenv("KW_WHEEL_BUILD_DIR", str(tmp_path))
    monkeypatch.delenv("KW_WHEEL_JOBS", raising=False)
    backend._build_module()
    build = next(c for c in commands if "--build" in c)
    return int(build[build.index("-j") + 1])


@pytest.mark.parametrize("allowed, free, expected", [
    ({0, 1}, 64 * GiB, 2),                 # two allowed cores of fifteen
    (set(range(15)), 64 * GiB, 15),
    (set(range(15)), 3 * GiB + 5, 3),      # memory is the tighter bound
    (set(range(15)), GiB // 2, 1),         # never fewer than one
])
def test_jobs_follow_affinity_and_memory(backend, monkeypatch, tmp_path, allowed, free, expected):
    monkeypatch.setattr(backend.os, "cpu_count", lambda: 15)
    monkeypatch.setattr(backend.os, "sched_getaffinity", lambda pid: allowed)
    monkeypatch.setattr(backend, "_available_memory", lambda: free, raising=False)
    monkeypatch.setattr(backend.os, "sysconf",
                        lambda name: {"SC_AVPHYS_PAGES": free // 4096, "SC_PAGE_SIZE": 4096}[name])
    assert jobs_of_build(backend, monkeypatch, tmp_path) == expected


def test_jobs_setting_wins(backend, monkeypatch, tmp_path):
    commands = []
    monkeypatch.setattr(subprocess, "run", lambda cmd, **kw: commands.append(cmd))
    monkeypatch.setenv("KW_WHEEL_BUILD_DIR", str(tmp_path))
    monkeypatch.setenv("KW_WHEEL_JOBS", "7")
    backend._build_module()
    build = next(c for c in commands if "--build" in c)
    assert build[build.index("-j") + 1] == "7"


def test_memory_of_this_machine_is_read(backend):
    free = backend._available_memory()
    assert free is None or free > 0
