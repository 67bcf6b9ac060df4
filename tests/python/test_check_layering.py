"""The layering check rejects includes that go up, sideways or into another
area's private headers, and passes on the tree as it is."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import plain_env

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "tools" / "check_layering.py"


def run(root: Path) -> subprocess.CompletedProcess:
    # The check is plain Python: under the sanitizer runtimes the test
    # process preloads it read the real tree three times slower.
    return subprocess.run([sys.executable, str(SCRIPT), str(root)],
                          capture_output=True, text=True, check=False, env=plain_env())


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
    # The engine's library links base alone, so an error header would not link.
    ("engine/eval/eval.cpp", '#include "knotwarden/error/result.hpp"',
     "engine may not include error"),
    ("value/value.cpp", '#include "knotwarden/access/access.hpp"',
     "value may not include access"),
    ("traversal/bulk.cpp", '#include "knotwarden/graph/internal/graph_errors.hpp"',
     "private header of graph"),
    # The general road is switched on through test support alone.
    ("script/execution.cpp", '#include "knotwarden/engine/eval/testing/roads.hpp"',
     "production code may not include test support"),
    ("engine/eval/evaluator.cpp", '#include "knotwarden/engine/eval/testing/roads.hpp"',
     "production code may not include test support"),
    ("python/module.cpp", '#include "knotwarden/traversal/compiler/testing/record_builder.hpp"',
     "production code may not include test support"),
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
    ("script/golden_scripts_test.cpp", '#include "knotwarden/engine/eval/testing/roads.hpp"'),
    ("io/testing/fixture.hpp", '#include "knotwarden/engine/eval/testing/roads.hpp"'),
    ("graph/undo_for_testing.hpp", '#include "knotwarden/graph/testing/fake_store.hpp"'),
])
def test_downward_and_own_private_includes_pass(tmp_path, rel, line):
    assert run(plant(tmp_path, rel, line)).returncode == 0


def test_the_real_tree_with_an_upward_include_fails(tmp_path):
    # A copy of the real sources with one upward include planted in it: the
    # files are linked where the folders allow it, never written through.
    def link_or_copy(source, copy):
        try:
            os.link(source, copy)
        except OSError:
            shutil.copy2(source, copy)

    shutil.copytree(REPO / "src", tmp_path / "src", copy_function=link_or_copy)
    target = tmp_path / "src" / "knotwarden" / "value" / "value.hpp"
    text = target.read_text()
    target.unlink()
    target.write_text(text + '\n#include "knotwarden/graph/shared_graph.hpp"\n')
    result = run(tmp_path)
    assert result.returncode == 1
    assert "src/knotwarden/value/value.hpp" in result.stderr
    assert "value may not include graph" in result.stderr


# The inner order of traversal/: each planted include breaks one rule.
@pytest.mark.parametrize("rel, line, message", [
    # core below the step framework
    ("traversal/bulk.cpp", '#include "knotwarden/traversal/step/pipeline.hpp"',
     "traversal/(root) (core) may not include traversal/step (step, a later stage)"),
    # the step framework below the executor, but for the child runner
    ("traversal/step/step.cpp", '#include "knotwarden/traversal/exec/executor.hpp"',
     "traversal/step (step) may not include traversal/exec (exec, a later stage)"),
    ("traversal/step/map_steps/x.cpp", '#include "knotwarden/traversal/run/driver.hpp"',
     "traversal/step/map_steps (step families) may not include traversal/run"),
    # the pass below its rules, the rules below the plan passes
    ("traversal/optimizer/optimizer.cpp",
     '#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"',
     "traversal/optimizer (optimizer) may not include traversal/optimizer/rules"),
    ("traversal/optimizer/rules/x.cpp", '#include "knotwarden/traversal/plan/path_plan.hpp"',
     "may not include traversal/plan (plan, a later stage)"),
    # an internal folder belongs to the folder that holds it
    ("traversal/exec/internal/step_loop.hpp", '#include "knotwarden/traversal/run/driver.hpp"',
     "traversal/exec (exec) may not include traversal/run"),
    # step families do not include each other, but for the listed edges
    ("traversal/step/map_steps/x.cpp",
     '#include "knotwarden/traversal/step/filter_steps/has_step.hpp"',
     "traversal/step/map_steps (step families) may not include traversal/step/filter_steps "
     "sideways"),
    # a folder must have a stage
    ("traversal/elsewhere/x.cpp", '#include "knotwarden/traversal/bulk.hpp"',
     "traversal folder 'elsewhere' has no place in the inner order"),
])
def test_a_planted_traversal_include_fails(tmp_path, rel, line, message):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 1
    assert message in result.stderr
    assert rel in result.stderr


@pytest.mark.parametrize("rel, line", [
    # the one designed upward edge
    ("traversal/step/filter_steps/x.cpp", '#include "knotwarden/traversal/exec/child_runner.hpp"'),
    ("traversal/step/x.cpp", '#include "knotwarden/traversal/exec/child_runner.hpp"'),
    # a listed sideways edge
    ("traversal/step/sideeffect_steps/x.cpp",
     '#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"'),
    # downward, and a folder's own internal helpers
    ("traversal/run/driver.cpp", '#include "knotwarden/traversal/exec/internal/step_loop.hpp"'),
    ("traversal/exec/executor.cpp", '#include "knotwarden/traversal/exec/internal/step_loop.hpp"'),
    # tests and test helpers reach their code through the driver
    ("traversal/step/x_test.cpp", '#include "knotwarden/traversal/run/driver.hpp"'),
    ("traversal/step/internal/walk_for_testing.hpp", '#include "knotwarden/traversal/run/driver.hpp"'),
    ("traversal/compiler/testing/builder.hpp", '#include "knotwarden/traversal/run/driver.hpp"'),
])
def test_allowed_traversal_includes_pass(tmp_path, rel, line):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 0, result.stderr


# The inner order of engine/: each planted include breaks one rule.
@pytest.mark.parametrize("rel, line, message", [
    # the value types below the tokenizer
    ("engine/types/dynamic.cpp", '#include "knotwarden/engine/tokenizer/token.hpp"',
     "engine/types may not include engine/tokenizer"),
    # the tokenizer below the syntax tree
    ("engine/tokenizer/token.cpp", '#include "knotwarden/engine/ast/ast.hpp"',
     "engine/tokenizer may not include engine/ast"),
    # the syntax tree below the modules
    ("engine/ast/ast_hash.cpp", '#include "knotwarden/engine/module/module.hpp"',
     "engine/ast may not include engine/module"),
    # the modules below the Engine
    ("engine/module/module.cpp", '#include "knotwarden/engine/engine.hpp"',
     "engine/module may not include engine/(root)"),
    # the Engine below the parser
    ("engine/engine.cpp", '#include "knotwarden/engine/parser/parser.hpp"',
     "engine/(root) may not include engine/parser"),
    # the parser below the type names
    ("engine/parser/parser.cpp", '#include "knotwarden/engine/func/type_name.hpp"',
     "engine/parser may not include engine/func"),
    # the type names below the evaluator
    ("engine/func/type_name.cpp", '#include "knotwarden/engine/eval/evaluator.hpp"',
     "engine/func may not include engine/eval"),
    # the evaluator below the packages
    ("engine/eval/evaluator.cpp", '#include "knotwarden/engine/packages/iter_state.hpp"',
     "engine/eval may not include engine/packages"),
    # a folder must have a place
    ("engine/elsewhere/x.cpp", '#include "knotwarden/engine/types/dynamic.hpp"',
     "engine folder 'elsewhere' has no place in the inner order"),
])
def test_a_planted_engine_include_fails(tmp_path, rel, line, message):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 1
    assert message in result.stderr
    assert rel in result.stderr


@pytest.mark.parametrize("rel, line", [
    ("engine/eval/evaluator.cpp", '#include "knotwarden/engine/parser/parser.hpp"'),
    ("engine/packages/x.cpp", '#include "knotwarden/engine/eval/evaluator.hpp"'),
    # the area's private helpers are open to every folder
    ("engine/types/dynamic.cpp", '#include "knotwarden/engine/internal/text_escape.hpp"'),
    # tests and test helpers drive their code through the entries above it
    ("engine/types/dynamic_test.cpp", '#include "knotwarden/engine/eval/evaluator.hpp"'),
    ("engine/eval/testing/run_text.hpp", '#include "knotwarden/engine/packages/iter_state.hpp"'),
])
def test_allowed_engine_includes_pass(tmp_path, rel, line):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 0, result.stderr


# The inner order of persist/, down to the store's own folders: each planted
# include breaks one rule.
@pytest.mark.parametrize("rel, line, message", [
    # the journal below the store
    ("persist/journal/x.cpp", '#include "knotwarden/persist/store/dir/store_dir.hpp"',
     "persist/journal may not include persist/store/dir"),
    # the store's files below its core, its core below the facade
    ("persist/store/records/x.cpp", '#include "knotwarden/persist/store/core/root_change.hpp"',
     "persist/store/records may not include persist/store/core"),
    ("persist/store/core/x.cpp", '#include "knotwarden/persist/store/store.hpp"',
     "persist/store/core may not include persist/store (knotwarden/persist/store/store.hpp)"),
    # the finishing of an interrupted operation below the operations
    ("persist/store/recovery/x.cpp", '#include "knotwarden/persist/store/lineage/rollback.hpp"',
     "persist/store/recovery may not include persist/store/lineage"),
    # an internal folder belongs to the folder that holds it
    ("persist/store/lineage/internal/x.hpp", '#include "knotwarden/persist/store/repair/repair.hpp"',
     "persist/store/lineage may not include persist/store/repair"),
    # a folder below the store must have a place of its own
    ("persist/store/elsewhere/x.cpp", '#include "knotwarden/persist/store/dir/store_dir.hpp"',
     "persist folder 'store/elsewhere' has no place in the inner order"),
])
def test_a_planted_persist_include_fails(tmp_path, rel, line, message):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 1
    assert message in result.stderr
    assert rel in result.stderr


@pytest.mark.parametrize("rel, line", [
    ("persist/store/backup/x.cpp", '#include "knotwarden/persist/store/recovery/history.hpp"'),
    ("persist/store/store.cpp", '#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"'),
    ("persist/store/recovery/x.cpp", '#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"'),
    ("persist/store/dir/x.cpp", '#include "knotwarden/persist/file/file_system.hpp"'),
    # tests drive their code through the facade above it
    ("persist/store/records/x_test.cpp", '#include "knotwarden/persist/store/store.hpp"'),
])
def test_allowed_persist_includes_pass(tmp_path, rel, line):
    result = run(plant(tmp_path, rel, line))
    assert result.returncode == 0, result.stderr
