#!/usr/bin/env python3
"""Fails on an include that breaks the layering of src/knotwarden.

Each area may include only itself and the areas below it:

    base -> error -> access -> value -> graph -> traversal -> script -> persist, io -> python

persist and io stand side by side: neither includes the other, except that
io writes the files of its exports through persist's file layer (persist/
file/, the one layer of durable writes and of their fault tests; see
FOLDERS_ALLOWED). access (the
access policy) stands on base and error; value does not use it, graph and
everything above it may. engine (the scripting language) stands on base
alone (its library links nothing else) and knows nothing of errors, values,
graphs or traversals; script and everything above it may use it.

A file may also not include another area's private headers: anything under an
`internal/` folder of an area other than its own.

Production code may not include test support: a header under a `testing/`
folder is for unit tests (`*_test.cpp`), other test support (`testing/`
folders, `*_for_testing.hpp`) and the tools outside src/. The engine's
general road, the oracle its short ways are held to, is switched on only
through such a header, so this keeps it out of every production build.

Inside an area that declares an inner order (INNER_ORDERS), a file may include
only its own folder and the folders below it; the area's `internal/` helpers
are open to every folder of the area. An order may name nested folders
("store/core"): a file belongs to the longest one that holds it, an
`internal/` folder to the folder that holds it, and a folder below one that
names folders of its own must be named too. Unit tests (`*_test.cpp`) and `testing/`
helpers are exempt from the inner order: they drive their code through the
area's entries, which sit above it.

Inside traversal, the folders keep an inner order of their own
(TRAVERSAL_LAYERS, see there).

Usage: check_layering.py [ROOT]   (ROOT defaults to the repository root)
Exit status 0 when clean, 1 with one line per offending include otherwise.
Its own tests are tests/python/test_check_layering.py.
"""

from __future__ import annotations

import fnmatch
import re
import sys
from pathlib import Path

_BELOW_SCRIPT = {"base", "error", "access", "value", "graph", "traversal", "engine"}

# What each area may include, besides itself.
ALLOWED: dict[str, set[str]] = {
    "base": set(),
    "error": {"base"},
    "access": {"base", "error"},
    "value": {"base", "error"},
    "graph": {"base", "error", "access", "value"},
    "traversal": {"base", "error", "access", "value", "graph"},
    "engine": {"base"},
    "script": set(_BELOW_SCRIPT),
    "persist": _BELOW_SCRIPT | {"script"},
    "io": _BELOW_SCRIPT | {"script"},
    "python": _BELOW_SCRIPT | {"script", "persist", "io"},
}

# Folders of an area that another area may include although the area as a
# whole is not below it.
FOLDERS_ALLOWED: dict[tuple[str, str], set[str]] = {
    ("io", "persist"): {"file"},
}

# ---- engine: inner order of folders, bottom to top ("" is the area's root,
# engine.hpp). types: values, errors and hashes; tokenizer; ast: the syntax
# tree; module: modules and registration; the Engine; parser; func: the type
# names scripts see; ops: the built-in operators and the data-size limits,
# which the optimizer folds with and the evaluator runs; optimizer: the
# syntax-tree optimizer; eval: the evaluator and the compile entries that
# parse, optimize and make its programs; packages: the standard library.
ENGINE_ORDER: list[str] = [
    "types", "tokenizer", "ast", "module", "", "parser", "func", "ops", "optimizer", "eval", "packages",
]
# ---- end engine

# ---- persist: inner order of folders, bottom to top ("" is the area's
# root, the clock). file: the one file interface, its real, fault and crash
# implementations and the durable replacement; codec: byte, value and block
# encodings; snapshot: packed snapshots and segments; journal: the
# journal's frames, reader and writer, whose commits carry definition
# records of the snapshot format, and the replay of a journal over a loaded
# snapshot (so a snapshot never reads journals); then the store, folder by
# folder:
#   store/dir         the store's directory interface (a folder, a
#                     single-file container, the simulated one for tests)
#   store/records     the files a store is made of: root, marks, INTENT and
#                     LOCK, snapshot folders, a new store's first files
#   store/core        the open store's shared block, its WAL and commit
#                     hook, the stop rule, damage found, and the one owner
#                     of the root record's ordering
#   store/checkpoint  checkpoints and their merge
#   store/copy        the checked, bounded copies backups, forks and the
#                     history moves read a store's files through
#   store/recovery    the finishing or undoing of an interrupted operation
#                     from its INTENT, and the history records it moves
#   store/verify      verification (the attic's entries included)
#   store/maintenance prune and compaction
#   store/backup      backups, their increments and their restore
#   store/lineage     rollback, attic restore, forks and conversion
#   store/repair      the damage scan and the repaired copy
#   store             the Store facade: open, close, and each operation's
#                     entry, over the folders below
PERSIST_ORDER: list[str] = [
    "", "file", "codec", "snapshot", "journal",
    "store/dir", "store/records", "store/core", "store/checkpoint", "store/copy", "store/recovery",
    "store/verify", "store/maintenance", "store/backup", "store/lineage", "store/repair", "store",
]
# ---- end persist

# Areas whose folders are ordered, each a list of folders bottom to top.
INNER_ORDERS: dict[str, list[str]] = {
    "engine": ENGINE_ORDER,
    "persist": PERSIST_ORDER,
}

# ---- traversal: inner order of folders ------------------------------------
# Stages bottom to top; a folder may include its own stage and those below.
# Folders of one stage do not include each other, except along
# TRAVERSAL_SIDEWAYS. An `internal/` or `shared/` folder belongs to the folder
# that holds it (step/shared/ holds pieces the framework and several families
# use). Unit tests (*_test.cpp) and test helpers (testing/ folders,
# *_for_testing.hpp) are exempt: they reach their code through the driver.
TRAVERSAL_LAYERS: list[tuple[str, list[str]]] = [
    # options and limits, the run's context, traversers, bulks, side effects
    ("core", [""]),
    # the step framework: step records, pipelines, failure naming, the part of
    # path analysis that steps take part in
    ("step", ["step"]),
    ("step families", ["step/*_steps"]),
    # the executor and the child runners
    ("exec", ["exec"]),
    ("compiler", ["compiler"]),
    # the plan the rules rewrite, and the pass
    ("optimizer", ["optimizer"]),
    ("optimizer rules", ["optimizer/rules"]),
    # path analysis of a whole plan, access checks, step location
    ("plan", ["plan"]),
    # the driver and the terminals' metrics and profile rows
    ("run", ["run"]),
]
# The one designed upward edge: steps run child traversals through the child
# runner.
TRAVERSAL_UPWARD: list[tuple[str, str]] = [
    ("step*", "exec/child_runner.hpp"),
]
# Sideways edges between folders of one stage (none may close a loop).
TRAVERSAL_SIDEWAYS: list[tuple[str, str]] = [
    # drop() filters, but writes the graph as the writing steps do
    ("step/filter_steps", "step/sideeffect_steps"),
    # group(key) keeps a group() step for its side effect
    ("step/sideeffect_steps", "step/barrier_steps"),
]


def _traversal_folder(parts: tuple[str, ...]) -> str:
    """The folder of a path below traversal/, without `internal` or `shared`
    levels."""
    return "/".join(p for p in parts[:-1] if p not in ("internal", "shared"))


def _traversal_layer(folder: str) -> int | None:
    for rank, (_, patterns) in enumerate(TRAVERSAL_LAYERS):
        if any(fnmatch.fnmatchcase(folder, pat) for pat in patterns):
            return rank
    return None


def traversal_order_problem(own_parts: tuple[str, ...], target: str) -> str | None:
    """Why an include of knotwarden/traversal/<target> from the traversal file
    at own_parts (its path below traversal/) breaks the inner order."""
    if own_parts[-1].endswith("_test.cpp") or own_parts[-1].endswith("_for_testing.hpp") \
            or "testing" in own_parts[:-1]:
        return None
    target_parts = tuple(target.split("/"))
    own, other = _traversal_folder(own_parts), _traversal_folder(target_parts)
    if own == other:
        return None
    own_rank, other_rank = _traversal_layer(own), _traversal_layer(other)
    for folder, rank in ((own, own_rank), (other, other_rank)):
        if rank is None:
            return (f"traversal folder '{folder or '(root)'}' has no place in the inner "
                    "order (add it to TRAVERSAL_LAYERS in tools/check_layering.py)")
    if any(fnmatch.fnmatchcase(own, o) and target == t for o, t in TRAVERSAL_UPWARD):
        return None
    own_name = TRAVERSAL_LAYERS[own_rank][0]
    other_name = TRAVERSAL_LAYERS[other_rank][0]
    shown = f"traversal/{own or '(root)'} ({own_name})"
    if other_rank > own_rank:
        return (f"{shown} may not include traversal/{other} ({other_name}, a later stage) "
                f"(knotwarden/traversal/{target})")
    if other_rank == own_rank and (own, other) not in TRAVERSAL_SIDEWAYS:
        return (f"{shown} may not include traversal/{other} sideways "
                f"(knotwarden/traversal/{target})")
    return None
# ---- end traversal ----------------------------------------------------------


_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]knotwarden/([^/">]+)/([^">]*)[">]')
_SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".inc"}


def _folder(order: list[str], rest_parts: tuple[str, ...]) -> str | None:
    """The folder of the order a file belongs to: the longest one that holds
    it (an `internal/` folder belongs to the folder that holds it). None for
    a file in a folder the order does not know: one below no entry, or below
    an entry that declares folders of its own but not this one."""
    dirs = tuple(p for p in rest_parts[:-1] if p != "internal")
    path = "/".join(dirs)
    best = ""
    for entry in order:
        if entry and (path == entry or path.startswith(entry + "/")) and len(entry) > len(best):
            best = entry
    if path != best and any(e.startswith(best + "/") if best else e for e in order):
        return None
    return best


def _test_code(parts: tuple[str, ...]) -> bool:
    """Whether the file at parts (below its area) is a test or test support."""
    return parts[-1].endswith("_test.cpp") or parts[-1].endswith("_for_testing.hpp") \
        or "testing" in parts[:-1]


def _exempt_from_inner_order(parts: tuple[str, ...]) -> bool:
    return parts[-1].endswith("_test.cpp") or "testing" in parts[:-1]


def inner_order_problem(area: str, own_parts: tuple[str, ...], target: str) -> str | None:
    """Why an include of knotwarden/<area>/<target> from a file of the same
    area (own_parts: its path below the area) breaks the area's inner order."""
    order = INNER_ORDERS.get(area)
    if order is None or _exempt_from_inner_order(own_parts):
        return None
    target_parts = tuple(target.split("/"))
    # The area's own internal/ helpers are open to every folder.
    if "internal" in (own_parts[0], target_parts[0]):
        return None
    own, other = _folder(order, own_parts), _folder(order, target_parts)
    for folder, parts in ((own, own_parts), (other, target_parts)):
        if folder is None:
            shown = "/".join(p for p in parts[:-1] if p != "internal") or "(root)"
            return (f"{area} folder '{shown}' has no place in the inner order "
                    "(add it to tools/check_layering.py)")
    if own == other:
        return None
    if order.index(other) > order.index(own):
        return (f"{area}/{own or '(root)'} may not include {area}/{other or '(root)'} "
                f"(knotwarden/{area}/{target})")
    return None


def check_tree(root: Path) -> list[str]:
    """Returns one message per include that breaks the layering."""
    src = root / "src" / "knotwarden"
    problems: list[str] = []
    if not src.is_dir():
        return [f"{src}: no such folder"]
    for path in sorted(src.rglob("*")):
        if path.suffix not in _SOURCE_SUFFIXES or not path.is_file():
            continue
        area = path.relative_to(src).parts[0]
        if area not in ALLOWED:
            problems.append(f"{path.relative_to(root)}: unknown area '{area}' "
                            "(add it to tools/check_layering.py)")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        own_parts = path.relative_to(src).parts[1:]
        for lineno, line in enumerate(text.splitlines(), start=1):
            m = _INCLUDE.match(line)
            if not m:
                continue
            target_area, rest = m.group(1), m.group(2)
            where = f"{path.relative_to(root)}:{lineno}"
            if "testing" in rest.split("/")[:-1] and not _test_code(own_parts):
                problems.append(f"{where}: production code may not include test support "
                                f"(knotwarden/{target_area}/{rest})")
                continue
            if target_area == area:
                parts = path.relative_to(src).parts[1:]
                problem = inner_order_problem(area, parts, rest)
                if problem is None and area == "traversal":
                    problem = traversal_order_problem(parts, rest)
                if problem:
                    problems.append(f"{where}: {problem}")
                continue
            if target_area not in ALLOWED:
                problems.append(f"{where}: includes unknown area '{target_area}'")
            elif target_area not in ALLOWED[area] and \
                    rest.split("/")[0] not in FOLDERS_ALLOWED.get((area, target_area), set()):
                problems.append(f"{where}: {area} may not include {target_area} "
                                f"(knotwarden/{target_area}/{rest})")
            elif "internal" in rest.split("/")[:-1]:
                problems.append(f"{where}: includes a private header of {target_area} "
                                f"(knotwarden/{target_area}/{rest})")
    return problems


def main(argv: list[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = check_tree(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"layering: {len(problems)} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
