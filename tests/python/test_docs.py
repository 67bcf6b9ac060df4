"""The user's documents run as printed: the README's first example (its
output compared with the comments that follow each print), and every code
block of docs/python-guide.md, in order."""

import contextlib
import io
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_blocks(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"```python\n(.*?)```", text, re.S)


def expected_output(code):
    """The comment lines that follow each print(...) call, as printed text."""
    lines, out, after_print = code.split("\n"), [], False
    for line in lines:
        if line.startswith("# ") and after_print:
            out.append(line[2:])
            continue
        after_print = line.strip().startswith("print(")
    return "\n".join(out) + "\n"


def test_readme_first_example_runs_as_printed(tmp_path, monkeypatch):
    code = python_blocks("README.md")[0]
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
    assert printed.getvalue() == expected_output(code)


def test_python_guide_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "guide"}
    for number, code in enumerate(python_blocks("docs/python-guide.md")):
        exec(compile(code, f"python-guide.md block {number + 1}", "exec"), namespace)


def test_persistence_guide_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "persistence"}
    for number, code in enumerate(python_blocks("docs/persistence.md")):
        exec(compile(code, f"persistence.md block {number + 1}", "exec"), namespace)


# Folders whose name says what they hold wherever they sit; the tour says so
# once instead of naming each.
CONVENTIONAL_FOLDERS = {"internal", "testing", "golden", "testdata"}


def test_architecture_tour_names_every_source_folder():
    with open(os.path.join(ROOT, "docs/architecture.md"), encoding="utf-8") as f:
        tour = f.read()
    src = os.path.join(ROOT, "src", "knotwarden")
    missing = []
    for folder, subfolders, _ in os.walk(src):
        subfolders[:] = sorted(d for d in subfolders if d not in CONVENTIONAL_FOLDERS)
        rel = os.path.relpath(folder, src)
        named = re.search(r"(?<![\w/.-])" + re.escape(rel + "/"), tour)
        if rel != "." and not named:
            missing.append(rel)
    assert not missing, f"docs/architecture.md does not name: {', '.join(missing)}"
