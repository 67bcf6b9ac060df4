"""The user's and the newcomer's documents hold as printed: every Python
block runs, in order, and prints what the comments after its print calls
say; every other block is a shell or text block whose commands and files
exist; every file and folder a document names is in the tree."""

import collections
import contextlib
import io
import os
import random
import re

import pytest

import knotwarden

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Every Markdown document of the tree but one: the generated script
# reference, whose examples the script tests run (ApiDocsTest), and the
# golden script files under tests/, which are test data.
GENERATED = {"docs/script-api.md"}


def documents():
    found = []
    for folder, subfolders, files in os.walk(ROOT):
        rel = os.path.relpath(folder, ROOT)
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".") and not (rel == "." and d in ("build", "tests")))
        for name in sorted(files):
            path = os.path.normpath(os.path.join(rel, name))
            if name.endswith(".md") and path not in GENERATED:
                found.append(path)
    return found


DOCUMENTS = documents()

Block = collections.namedtuple("Block", "language text line")

LIST_ITEM = re.compile(r"\s*([-*]|\d+\.)\s")


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def code_blocks(text):
    """Every code block of a Markdown text, fenced or indented by four spaces
    (an indented line inside a list item continues the item)."""
    lines = text.split("\n")
    blocks, i, after_blank, in_list = [], 0, True, False
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"```(.*)$", line)
        if fence:
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
            assert end is not None, f"a block opened at line {i + 1} is never closed"
            blocks.append(Block(fence.group(1).strip(), "\n".join(lines[i + 1:end]) + "\n", i + 1))
            i, after_blank, in_list = end + 1, False, False
            continue
        if after_blank and not in_list and line.startswith("    ") and line.strip():
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            body = "\n".join(l[4:] for l in lines[start:i]).rstrip("\n") + "\n"
            blocks.append(Block("", body, start + 1))
            after_blank = True
            continue
        if not line.strip():
            after_blank = True
        else:
            if LIST_ITEM.match(line):
                in_list = True
            elif not line.startswith(" "):
                in_list = False
            after_blank = False
        i += 1
    return blocks


@pytest.mark.parametrize(
    "text, languages",
    [
        ("a\n\n```python\nx = 1\n```\n", [("python", 1)]),
        ("a\n\n    make run\n    make test\n\nb\n", [("", 2)]),
        ("- item\n\n    continued item\n", []),
        ("- item\n  more\n\ntext\n\n    code\n", [("", 1)]),
        ("text\n    not code: no blank line before\n", []),
        ("```sh\nmake run\n```\n\n```\nplain\n```\n", [("sh", 1), ("", 1)]),
    ],
)
def test_code_blocks_are_found_fenced_or_indented(text, languages):
    assert [(b.language, b.text.count("\n")) for b in code_blocks(text)] == languages


def expected_output(code):
    """The comment lines that follow each print(...) call, as printed text."""
    out, after_print = [], False
    for line in code.split("\n"):
        if line.startswith("# ") and after_print:
            out.append(line[2:])
            continue
        after_print = line.strip().startswith("print(")
    return "".join(l + "\n" for l in out)


@pytest.mark.parametrize("path", DOCUMENTS)
def test_every_block_is_python_shell_or_text(path):
    untagged = [f"{path}:{b.line} ({b.language or 'no language'})" for b in code_blocks(read(path))
                if b.language not in ("python", "sh", "text")]
    assert not untagged, "blocks that the docs test would not run or check: " + ", ".join(untagged)


@pytest.mark.parametrize("path", [p for p in DOCUMENTS if "```python" in read(p)])
def test_python_blocks_run_in_order_and_print_what_they_say(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": os.path.basename(path)}
    for block in code_blocks(read(path)):
        if block.language != "python":
            continue
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(block.text, f"{path} block at line {block.line}", "exec"), namespace)
        assert printed.getvalue() == expected_output(block.text), f"{path}:{block.line}"


def makefile_targets():
    return set(re.findall(r"^([A-Za-z][\w-]*):", read("Makefile"), re.M))


def named_paths(text):
    """Paths of this tree that a text names: `scripts/...`, `tools/x.py` and
    the like, in code spans or commands."""
    return re.findall(r"(?<![\w/.<-])((?:\.ci|scripts|tools|bench|examples|fuzz|tests|docs|cmake)/[\w./-]*)", text)


@pytest.mark.parametrize("path", DOCUMENTS)
def test_shell_blocks_name_make_targets_and_files_that_exist(path):
    targets, missing = makefile_targets(), []
    for block in code_blocks(read(path)):
        if block.language != "sh":
            continue
        for line in block.text.splitlines():
            command = line.split("#", 1)[0]
            missing += [f"make {t}" for t in re.findall(r"\bmake ([\w-]+)", command) if t not in targets]
            missing += [p for p in named_paths(command) if not os.path.exists(os.path.join(ROOT, p))]
    assert not missing, f"{path} names what is not there: {', '.join(missing)}"


SOURCE_EXTENSIONS = (".cpp", ".hpp", ".py", ".pyi", ".md", ".txt", ".cmake", ".mjs", ".lua", ".json", ".toml")


def tree_files():
    names = set()
    for folder in ("src", "tests", "scripts", "tools", "bench", "fuzz", "examples", "cmake", "docs"):
        for _, subfolders, files in os.walk(os.path.join(ROOT, folder)):
            names.update(files)
            names.update(d + "/" for d in subfolders)
    return names


def exists_in_tree(name, files, beside=""):
    if "/" not in name.rstrip("/") and name in files:
        return True
    return any(os.path.exists(os.path.join(ROOT, base, name)) for base in ("", "src/knotwarden", "src", beside))


# What a store or a snapshot holds, as the documents of the stored formats
# and of persistence name it: not files of this tree.
STORED_NAMES = {"wal/", "snapshots/", "schema.json"}


@pytest.mark.parametrize("path", DOCUMENTS)
def test_files_and_folders_a_document_names_exist(path):
    files, missing = tree_files(), []
    for span in re.findall(r"`([^`\s]+)`", read(path)):
        if span.startswith(("build/", "python-testing", "/", ".")) or any(c in span for c in "<*$()'\","):
            continue
        if span in STORED_NAMES:
            continue
        if span.endswith("/") or span.endswith(SOURCE_EXTENSIONS):
            if not exists_in_tree(span, files, os.path.dirname(path)):
                missing.append(span)
    assert not missing, f"{path} names what the tree does not hold: {', '.join(sorted(set(missing)))}"


def heading_anchors(text):
    """The anchors of a document's headings, as Markdown renderers make them."""
    anchors = set()
    for heading in re.findall(r"^#+ (.*)$", text, re.M):
        anchors.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return anchors


@pytest.mark.parametrize("path", DOCUMENTS)
def test_links_lead_to_documents_and_headings_that_exist(path):
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", read(path)):
        if re.match(r"\w+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(os.path.join(ROOT, linked)):
            broken.append(target)
        elif anchor and anchor not in heading_anchors(read(linked)):
            broken.append(target)
    assert not broken, f"{path} links to what is not there: {', '.join(broken)}"


def test_the_readme_api_table_names_every_public_name_of_the_module():
    text = read("README.md")
    section = text[text.index("## The Python API"):]
    table = "\n".join(l for l in section.split("\n## ")[0].splitlines() if l.startswith("|"))
    spans = " ".join(re.findall(r"`([^`]+)`", table))
    missing = []
    for name in knotwarden.__all__:
        kind = getattr(knotwarden, name)
        inherited = set(dir(Exception)) if issubclass(kind, BaseException) else set()
        for member in [name] + [m for m in dir(kind) if not m.startswith("_") and m not in inherited]:
            if not re.search(r"(?<![\w])" + re.escape(member) + r"(?![\w])", spans):
                missing.append(member if member == name else f"{name}.{member}")
    assert not missing, f"the README's API table does not name: {', '.join(missing)}"


# Folders whose name says what they hold wherever they sit; the tour says so
# once instead of naming each.
CONVENTIONAL_FOLDERS = {"internal", "testing", "golden", "testdata"}


def test_architecture_tour_names_every_source_folder():
    tour = read("docs/architecture.md")
    src = os.path.join(ROOT, "src", "knotwarden")
    missing = []
    for folder, subfolders, _ in os.walk(src):
        subfolders[:] = sorted(d for d in subfolders if d not in CONVENTIONAL_FOLDERS)
        rel = os.path.relpath(folder, src)
        named = re.search(r"(?<![\w/.-])" + re.escape(rel + "/"), tour)
        if rel != "." and not named:
            missing.append(rel)
    assert not missing, f"docs/architecture.md does not name: {', '.join(missing)}"


def architecture_text_blocks():
    return [b for b in code_blocks(read("docs/architecture.md")) if b.language == "text"]


def load_layering_check():
    import importlib.util
    spec = importlib.util.spec_from_file_location("check_layering", os.path.join(ROOT, "tools", "check_layering.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def area_chains(block_text):
    """The chains of the areas block, each a list of levels (a level is the
    areas written side by side, `persist, io`); remarks in parentheses are
    dropped."""
    chains = []
    for line in block_text.splitlines():
        line = re.sub(r"\([^)]*\)", "", line).strip()
        if line:
            chains.append([[a.strip() for a in level.split(",")] for level in re.split(r"\s*→\s*", line)])
    return chains


def test_architecture_area_order_names_each_area_of_the_tree_in_the_layering_checks_order():
    blocks = [b for b in architecture_text_blocks() if "→" in b.text]
    assert len(blocks) == 1, "docs/architecture.md should draw the areas' order in one text block"
    chains = area_chains(blocks[0].text)
    named = {a for chain in chains for level in chain for a in level}
    src = os.path.join(ROOT, "src", "knotwarden")
    areas = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    assert not areas - named, f"the areas block does not name: {', '.join(sorted(areas - named))}"
    assert not named - areas, f"the areas block names what src/knotwarden/ does not hold: {', '.join(sorted(named - areas))}"
    allowed = load_layering_check().ALLOWED
    assert set(allowed) == areas, "tools/check_layering.py and the tree disagree on the areas"
    upward = []
    for chain in chains:
        for i, level in enumerate(chain):
            above = {a for later in chain[i + 1:] for a in later}
            for area in level:
                upward += [f"{area} may include {other}" for other in sorted(allowed[area] & (above | set(level)))]
    assert not upward, f"the areas block puts below what the layering check lets it include: {'; '.join(upward)}"


def test_architecture_folder_list_names_folders_that_exist():
    listed, missing = [], []
    for block in architecture_text_blocks():
        for line in block.text.splitlines():
            first = line.split()[0] if line.split() else ""
            if first.endswith("/"):
                listed.append(first)
                if not os.path.isdir(os.path.join(ROOT, first)):
                    missing.append(first)
    assert listed, "docs/architecture.md should list the folders beside the source in a text block"
    assert not missing, f"docs/architecture.md lists folders that do not exist: {', '.join(missing)}"


def random_graph(rng):
    """A connected graph of 20 to 60 vertices: a random tree, then chords."""
    n = rng.randrange(20, 60)
    edges = {(rng.randrange(v), v) for v in range(1, n)}
    chords = rng.randrange(n)
    while len(edges) < n - 1 + chords:
        a, b = rng.randrange(n), rng.randrange(n)
        if a != b:
            edges.add((a, b))
    return n, sorted(edges)


def distances_from(source, n, edges):
    around = {v: [] for v in range(n)}
    for a, b in edges:
        around[a].append(b)
        around[b].append(a)
    distance, frontier = {source: 0}, [source]
    while frontier:
        reached = []
        for v in frontier:
            for w in around[v]:
                if w not in distance:
                    distance[w] = distance[v] + 1
                    reached.append(w)
        frontier = reached
    return distance


SHORTEST_PATH = 'g.v(s).repeat(__.both().dedup()).until(__.has_id(t)).limit(1).path().by(T.id).next()'


@pytest.mark.parametrize("seed", range(8))
def test_the_guides_shortest_path_form_finds_a_shortest_path(seed):
    rng = random.Random(seed)
    n, edges = random_graph(rng)
    graph = knotwarden.Graph()
    graph.execute('for i in 0..n { g.add_v("n").property(T.id, "" + i).iterate(); }', {"n": n})
    graph.execute('for p in pairs.split(";") { let ab = p.split(","); g.v(ab[0]).add_e("e").to(__.v(ab[1])).iterate(); }',
                  {"pairs": ";".join(f"{a},{b}" for a, b in edges)})
    adjacent = {frozenset(e) for e in edges}
    source = rng.randrange(n)
    distance = distances_from(source, n, edges)
    for target in rng.sample(range(n), 5):
        if target == source:
            continue
        ends = {"s": str(source), "t": str(target)}
        for path in (graph.execute(SHORTEST_PATH, ends), graph.execute(SHORTEST_PATH, ends, atomic=True),
                     graph.dry_run(SHORTEST_PATH, ends).result):
            steps = [int(v) for v in path]
            assert steps[0] == source and steps[-1] == target
            assert all(frozenset(pair) in adjacent for pair in zip(steps, steps[1:]))
            assert len(steps) - 1 == distance[target], (seed, source, target)


# The README's table of script limits, checked against the module: each
# row's limit is the one a script meets at that default, its keyword is
# the one of set_limits that sets it (and every keyword of set_limits has
# a row), and "nothing" means no keyword and not unlimited=True moves it.
# Each script meets its limit after `n` turns, or loops on until it does.
LIMIT_SCRIPTS = {
    "script.max_operations": "loop {}",
    "script.max_string_size": 'let s = "x"; loop { s += s; }',
    "script.max_array_size": "let a = []; for i in 0..n { a.push(i); } a.len()",
    "script.max_map_size": 'let m = #{}; for i in 0..n { m["k" + i] = i; } m.len()',
    "script.max_value_depth": "let x = 1; for i in 0..n { x = [take(x)]; } x",
    "script.max_call_levels": "fn f(k) { if k == 0 { 0 } else { f(k - 1) } } f(n)",
}


def readme_limits():
    text = read("README.md")
    section = text[text.index("## Limits"):].split("\n## ")[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`script."):
            continue
        key = cells[0].strip("`")
        amount = re.match(r"([\d,]+)( MiB)?", cells[1])
        default = int(amount.group(1).replace(",", "")) * (2**20 if amount.group(2) else 1)
        keyword = re.match(r"`(\w+)=`", cells[2])
        rows.append((key, default, keyword.group(1) if keyword else None))
    return rows


def limit_met(graph, key, n=0):
    try:
        graph.execute(LIMIT_SCRIPTS[key], {"n": n})
    except knotwarden.KnotwardenError as e:
        found = re.search(r"Resource limit '([\w.]+)' exceeded \(limit (\d+)\)", str(e))
        return (found.group(1), int(found.group(2))) if found else str(e)
    return None


def test_the_readme_limits_table_names_every_keyword_of_set_limits():
    rows = readme_limits()
    assert sorted(key for key, _, _ in rows) == sorted(LIMIT_SCRIPTS)
    signature = knotwarden.Graph.set_limits.__text_signature__
    keywords = set(re.findall(r"(\w+)=", signature)) - {"unlimited"}
    assert keywords == {keyword for _, _, keyword in rows if keyword}


@pytest.mark.parametrize("key, default, keyword", readme_limits(), ids=lambda v: v if isinstance(v, str) else None)
def test_each_readme_limit_holds_at_its_default_and_moves_only_by_its_keyword(key, default, keyword):
    graph = knotwarden.Graph()
    beyond = default + 10
    assert limit_met(graph, key, beyond) == (key, default)
    if keyword is None:
        with pytest.raises(TypeError):
            graph.set_limits(**{key.split(".")[1]: default * 2})
        graph.set_limits(unlimited=True)
        assert limit_met(graph, key, beyond) == (key, default)
        return
    graph.set_limits(**{keyword: default // 2})
    assert limit_met(graph, key, beyond) == (key, default // 2)
    if key == "script.max_value_depth":
        graph.set_limits(unlimited=True)
        assert limit_met(graph, key, beyond) == (key, default)
        graph.set_limits(max_value_depth=default * 2)
        assert limit_met(graph, key, beyond) is None
    elif key in ("script.max_array_size", "script.max_map_size"):
        graph.set_limits(unlimited=True)
        assert limit_met(graph, key, beyond) is None
