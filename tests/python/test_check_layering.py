"""The layering check rejects includes that go up, sideways or into another
area's private headers, and passes on the tree as it is."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "tools" / "check_layering.py"


def run(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(root)],
                          capture_output=True, text=True, check=False)


def plant(tmp_path: Path, rel: str, line: str) -> Path:
    f = tmp_path / "src" / "knotwarden" / rel
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_text(f"#pragma once\n{line}\n")
    return tmp_path


def test_the_tree_is_clean():
    result = run(REPO)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("rel, line, message", [
    ("error/result.hpp", '#include "knotwarden/value/value.hpp"', "error may not include value"),
    ("value/value.hpp", '#include "knotwarden/traversal/bulk.hpp"',
     "value may not include traversal"),
    ("persist/store.hpp", '#include "knotwarden/io/reader.hpp"', "persist may not include io"),
    ("engine/lexer.cpp", '#include "knotwarden/graph/shared_graph.hpp"',
     "engine may not include graph"),
    ("traversal/bulk.cpp", '#include "knotwarden/graph/internal/graph_errors.hpp"',
     "private header of graph"),
])
def test_a_planted_include_fails(tmp_path, rel, line, message):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 1
    assert message in result.stderr
    assert rel in result.stderr


@pytest.mark.parametrize("rel, line", [
    ("traversal/bulk.cpp", '#include "knotwarden/value/value.hpp"'),
    ("graph/undo.cpp", '#include "knotwarden/graph/internal/graph_errors.hpp"'),
    ("script/x.cpp", '#include "knotwarden/engine/lexer.hpp"'),
])
def test_downward_and_own_private_includes_pass(tmp_path, rel, line):
    assert run(plant(tmp_path, rel, line)).returncode == 0


def test_the_real_tree_with_an_upward_include_fails(tmp_path):
    # A copy of the real sources with one upward include planted in it.
    import shutil
    shutil.copytree(REPO / "src", tmp_path / "src")
    target = tmp_path / "src" / "knotwarden" / "value" / "value.hpp"
    target.write_text(target.read_text() + '\n#include "knotwarden/graph/shared_graph.hpp"\n')
    result = run(tmp_path)
    assert result.returncode == 1
    assert "src/knotwarden/value/value.hpp" in result.stderr
    assert "value may not include graph" in result.stderr
