"""Hostile scripts that once escaped the default limits end at them, and
the limits leave room for ordinary work: a sleep costs the run operations
by the time it takes, and a small traversal costs by its work."""

import pytest

import knotwarden as kw
from fifo_guard import never_hang  # noqa: F401 (an autouse fixture: a FIFO that blocks ends the run)


def test_a_sleep_without_end_meets_the_default_operation_limit():
    # Once counted one operation a millisecond: hours under the default
    # limit of ten million. The time-out only keeps a regression from
    # hanging the suite: the operation limit must end the run first.
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute("sleep(9223372036854775807); 1", timeout=120)


def test_the_operation_limit_ends_a_long_float_sleep_early():
    g = kw.Graph()
    g.set_limits(max_operations=100_000)  # a tenth of a second of sleep
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute("sleep(1.0e300); 1", timeout=60)
    assert g.execute("sleep(0.05); 1") == 1


LOADER_TURNS = 100_000


@pytest.mark.parametrize("mode", ["plain", "atomic"])
def test_a_loader_of_many_small_traversals_fits_the_default_limits(mode):
    # Each traversal once cost some five hundred operations whatever it did,
    # so twenty thousand of these failed.
    g = kw.Graph()
    script = f'for i in 0..{LOADER_TURNS} {{ g.add_v("n").iterate(); }} g.v().count().next()'
    assert g.execute(script, atomic=mode == "atomic") == LOADER_TURNS


def test_a_loop_of_small_lookups_fits_the_default_limits():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute(f'let n = 0; for i in 0..{LOADER_TURNS} {{ n += g.v("1").count().next(); }} n') == LOADER_TURNS


@pytest.mark.parametrize("body", [
    'g.add_v("n").iterate();',
    'try { g.v("absent").next(); } catch { }',
])
def test_an_endless_loop_of_traversals_still_meets_the_default_limit(body):
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute(f"loop {{ {body} }}", timeout=300)


@pytest.mark.parametrize("equation", [
    "(" * 100_000,          # once quoted whole, four times: 400,000 characters
    "sin(" * 10_000,
    "1 + " * 20_000 + "é",
])
def test_an_error_quotes_a_hostile_equation_cut(equation):
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute("g.inject(1).math(e).next()", {"e": equation})
    text = str(e.value)
    assert "math(" in text and "\u2026" in text
    assert len(text) < 2_000, len(text)


MIB = 1 << 20

# Runs `body` (Python, with `kw` and `MIB` bound) in a child process and
# answers (what it printed, how far its peak resident memory grew while the
# body ran, in bytes). The sanitizers' quarantine is kept small, so that
# freed blocks they hold back do not count as the run's.
_PEAK_CHILD = """
import sys, knotwarden as kw
MIB = 1 << 20
def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
before = hwm()
{body}
print("PEAK", hwm() - before)
"""


def run_with_peak(body):
    import os
    import subprocess
    import sys
    import textwrap
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(kw.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    code = _PEAK_CHILD.replace("{body}", textwrap.dedent(body))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    return lines[:-1], int(lines[-1].split()[1])


# Scripts whose work or memory no operation counted, each under the default
# limits: the limit's error, a bounded peak (in MiB) and the memory given
# back. The parameters are Python text, made in the child. The bounds leave
# room for the sanitizers' own bookkeeping; each of these once went
# hundreds of MiB past them, or ran for minutes.
EIGHT_MIB = 'let s = "x"; s.pad(8388608, "x"); '
ESCAPES = [
    # Each curry copies the values curried before: quadratic copies.
    ('let f = |a, b| a; loop { f = f.curry("123456"); }', '{}', "script.max_operations", 96),
    # Each turn copies 8 MiB into a new string, thrown or not.
    (EIGHT_MIB + 'loop { try { throw s + "!"; } catch (e) { } }', '{}', "script.max_operations", 96),
    (EIGHT_MIB + 'loop { try { throw s; } catch (e) { let m = `${e}`; } }', '{}', "script.max_operations", 96),
    # And into a traversal and out of it.
    (EIGHT_MIB + 'loop { try { g.inject(s).is(1).next(); } catch (e) { } }', '{}', "script.max_operations", 96),
    # Every message and listing that named the step once held the
    # equation whole.
    ('g.inject(1).math(e).next()', '{"e": "sin(" * 10**6}', "longer than 65536 bytes", 64),
    # A cycle of a closure and the variable it captures, each turn.
    ('loop { let f = 0; f = || f; }', '{}', "script.max_operations", 96),
]


@pytest.mark.parametrize("script, params, error, peak_mib", ESCAPES)
def test_scripts_whose_work_no_operation_counted_meet_the_default_limits(script, params, error, peak_mib):
    printed, peak = run_with_peak(f"""
        g = kw.Graph.tinkerpop_modern()
        params = {params}
        def once():
            try:
                g.execute({script!r}, params)
                return "no error"
            except kw.KnotwardenError as e:
                return {error!r} in str(e)
        print(once())
        after_one = rss()
        once(); once()
        print(rss() - after_one)
    """)
    assert printed[0] == "True"
    assert peak < peak_mib * MIB, peak
    # What a run held is given back: later runs reuse it.
    assert int(printed[1]) < 16 * MIB, printed[1]


def test_a_script_text_past_the_budget_is_refused_before_it_is_read():
    # A comment of 100 MiB under a budget of 64: the text is the run's.
    printed, peak = run_with_peak("""
        g = kw.Graph.tinkerpop_modern(memory_limit=64 * MIB)
        script = "/* " + "x" * (100 * MIB) + " */ 1"
        before = hwm()
        try:
            g.execute(script)
            print("no error")
        except kw.KnotwardenError as e:
            print("memory.limit" in str(e))
        print(hwm() - before)
        print(g.execute("/* " + "x" * MIB + " */ 1"))
    """)
    assert printed[0] == "True"
    assert int(printed[1]) < 64 * MIB, printed[1]
    assert printed[2] == "1"


@pytest.mark.parametrize("atomic", [False, True])
def test_one_traversal_writing_large_properties_meets_the_memory_budget(atomic):
    # Each write adds a MiB to the graph, which no batch holds: once checked
    # at the step's end only, 3,000 of them went some 3 GiB past the budget.
    printed, peak = run_with_peak(f"""
        g = kw.Graph.tinkerpop_modern(memory_limit=64 * MIB)
        script = '''let s = "x"; s.pad(1048576, "x"); let xs = []; for i in 0..3000 {{ xs.push(i); }}
                    g.inject(xs).unfold().add_v("b").property("p", s).iterate(); 1'''
        try:
            g.execute(script, atomic={atomic})
            print("no error")
        except kw.KnotwardenError as e:
            print("memory.limit" in str(e))
        print(g.execute('g.v().has_label("b").count().next()'))
    """)
    assert printed[0] == "True"
    if atomic:
        assert printed[1] == "0"
    assert peak < 64 * MIB + 96 * MIB, peak


# A dense graph of 2,000 vertices and 20,000 edges, and child-step
# explosions on it that keep what they make in paths or a side effect
# rather than in the traverser stream. KW_HOSTILE_FULL=1 runs them under the
# default traverser limit (about 1.3 GiB each on a release build); by
# default they run under a tenth of it.
_DENSE = """
import os, random, tempfile
rnd = random.Random(7)
parts = ['<?xml version="1.0"?><graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph edgedefault="directed">']
parts += [f'<node id="{i}"/>' for i in range(2000)]
parts += [f'<edge id="e{j}" source="{rnd.randrange(2000)}" target="{rnd.randrange(2000)}"/>' for j in range(20000)]
parts.append('</graph></graphml>')
path = os.path.join(tempfile.mkdtemp(), "dense.graphml")
with open(path, "w") as f:
    f.write("\\n".join(parts))
g = kw.Graph.from_graphml(path)
before = hwm()
"""


@pytest.mark.parametrize("traversal", [
    # Each step's batch meets the limit as it grows, so the paths its
    # traversers hold stop with them.
    'e().out_v().both_e().in_v().both_e().in_v().both_e().path().count().next()',
    'v().repeat(__.both().aggregate("x")).times(4).cap("x").count(Scope.local).next()',
])
def test_explosions_kept_in_paths_and_side_effects_meet_the_traverser_limit(traversal):
    import os
    full = os.environ.get("KW_HOSTILE_FULL") == "1"
    limit = 10_000_000 if full else 1_000_000
    source = "g" if full else f'g.with("traversal.max_traversers", {limit})'
    printed, peak = run_with_peak(_DENSE + f"""
try:
    print(g.execute('{source}.{traversal}'))
except kw.KnotwardenError as e:
    print("traversal.max_traversers" in str(e))
""")
    assert printed == ["True"]
    # Some 130 bytes a traverser at the most; a run that keeps them past
    # the limit grows without bound instead.
    assert peak < limit * 200, peak


# ---- Compiles and file work that no limit once reached ----
#
# Each in the default mode (a graph as it comes) and a tight one (a small
# memory budget and operation limit), as a host that bounds its users sets.

MODES = ["default", "tight"]


def hostile_graph(mode):
    if mode == "default":
        return kw.Graph()
    g = kw.Graph(memory_limit=16 * 1024 * 1024)
    g.set_limits(max_operations=100_000)
    return g


def switch_of(arms):
    return "switch 1 { " + " ".join(f"{i} => {i}," for i in range(arms)) + " _ => 0 }"


@pytest.mark.parametrize("mode", MODES)
def test_a_switch_of_many_arms_compiles_linearly(mode):
    # Quadratic once: past a minute for 10^5 arms, which the time-out did
    # not reach. The time-out here only keeps a regression from hanging.
    g = hostile_graph(mode)
    for script in [switch_of(100_000),
                   "switch 1 { " + " ".join(f"1 if false => {i}," for i in range(100_000)) + " _ => 0 }",
                   "{ 1; } " * 100_000]:
        try:
            assert g.execute(script, timeout=120) in (0, 1)
        except kw.KnotwardenError as e:
            assert mode == "tight" and "memory.limit" in str(e), str(e)


@pytest.mark.parametrize("mode", MODES)
def test_a_compile_answers_the_time_out_the_interrupt_and_the_budget(mode):
    from interrupts import interrupt_soon
    g = hostile_graph(mode)
    huge = switch_of(3_000_000)
    if mode == "tight":
        with pytest.raises(kw.KnotwardenError, match="memory.limit"):
            g.execute(huge)
        with pytest.raises(kw.KnotwardenError, match="memory.limit"):
            g.execute("let a = 1; " * 2_000_000)
        return
    with pytest.raises(kw.KnotwardenError, match="evaluationTimeout of 300 ms"):
        g.execute(huge, timeout=0.3)
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.execute(huge, timeout=120)
    finally:
        timer.cancel()
    assert g.execute("40 + 2") == 42


# Compile shapes from their dimensions: what one element of each is, and how
# many. Chains and nests are held to the depth limit, so a shape of n is
# n / depth of them. Each takes a good part of a second to compile whole,
# and all but the text literals hold well past the tight budget by then.
_COMPILE_SHAPES = """
def repeat(n, depth, one):
    return "".join(one(depth) + ";\\n" for _ in range(n // depth))
SHAPES = {
    "switch arms": lambda n: "switch 1 { " + " ".join(f"{i} => {i}," for i in range(n)) + " _ => 0 }",
    "guarded arms": lambda n: "let x = 1; switch x { " + " ".join(f"{i} if x > {i} => {i}," for i in range(n)) + " _ => 0 }",
    "and chains": lambda n: "let x = true; let y = 0;\\n" + repeat(n, 100, lambda d: "if " + " && ".join(["x"] * d) + " { y += 1; }"),
    "string literals": lambda n: repeat(n, 50_000, lambda d: '"' + "ab" * d + '".len()'),
    "array literals": lambda n: repeat(n, 50_000, lambda d: "[" + ", ".join(str(i) for i in range(d)) + "].len()"),
    "map literals": lambda n: repeat(n, 50_000, lambda d: "#{" + ", ".join(f"k{i}: {i}" for i in range(d)) + "}.len()"),
    "nested blocks": lambda n: repeat(n, 60, lambda d: "{ " * d + "1" + " }" * d),
    "functions": lambda n: "".join(f"fn f{i}(x) {{ x + {i} }}\\n" for i in range(n)),
    "lets": lambda n: "let v0 = 0;\\n" + "".join(f"let v{i} = v{i - 1} + 1;\\n" for i in range(1, n)),
    # A tree the optimizer keeps small, whose program alone passes the budget.
    "statements": lambda n: "let a = 1; " * n,
}
SIZES = {"string literals": 4_000_000, "statements": 200_000}
"""

COMPILE_SHAPES = {}
exec(_COMPILE_SHAPES, COMPILE_SHAPES)


# Runs the compile shapes `names` under one limit, each through one of the
# three entries by its place (a plain run, atomic=True, a dry run), in a
# child that prints a line a shape: the error it ended with, and how far
# the resident memory grew meanwhile (telling for a child's first shape
# only: memory a shape gave back is there for the next one, so the
# budget's rows run a child a shape).
def run_compile_shapes(limit, mode, names):
    printed, _ = run_with_peak(_COMPILE_SHAPES + f"""
import os, signal, threading
limit, mode, names = {limit!r}, {mode!r}, {names!r}
entries = [lambda g, s, **k: g.execute(s, **k), lambda g, s, **k: g.execute(s, atomic=True, **k),
           lambda g, s, **k: g.dry_run(s, **k)]
signal.signal(signal.SIGINT, signal.default_int_handler)
for name in names:
    k = list(SHAPES).index(name)
    script = SHAPES[name](SIZES.get(name, 1_000_000))
    g = kw.Graph(memory_limit=16 * MIB) if limit == "memory_limit" or mode == "tight" else kw.Graph()
    if mode == "tight":
        g.set_limits(max_operations=100_000)
    # What the compile leaves runs without end: only the limit ends it.
    if limit == "memory_limit":
        # (A chain of closures, each holding a string: no value's size
        # limit meets it.)
        script += '\\nlet f = || 0; loop {{ let s = "x".pad(100000, "x"); let h = f; f = || s.len() + h.call(); }}'
    else:
        script += "\\nloop {{ sleep(0.01); }}"
    options = {{"timeout": 0.2 if limit == "timeout" else 120}}
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)) if limit == "interrupt" else None
    open("/proc/self/clear_refs", "w").write("5")
    before = hwm()
    ended = None
    try:
        try:
            if timer:
                timer.start()
            entries[k % 3](g, script, **options)
            ended = "no error"
        except KeyboardInterrupt:
            ended = "interrupted"
        except kw.KnotwardenError as e:
            ended = str(e)
        finally:
            if timer:
                timer.cancel()
                timer.join()
    except KeyboardInterrupt:
        # The signal came while another limit's error was being taken: the
        # run had ended by then.
        ended = ended or "interrupted"
    # (Less the text, which the run holds apart from the budget.)
    print(name, "|", ended.replace("\\n", " ")[:200], "|", hwm() - before - len(script))
""")
    return [line.split(" | ") for line in printed]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("limit", ["timeout", "interrupt", "memory_limit"])
def test_every_compile_shape_ends_at_the_limit(limit, mode):
    # A compile is the run's work: every stage of it (the parse, the folds,
    # the programs made of the tree) answers the time-out, Ctrl-C and the
    # budget as it goes. Under the budget, the program of a tree that fits
    # was once made whole first, three times the budget and more.
    expected = {"timeout": "evaluationTimeout of 200 ms", "interrupt": "interrupted",
                "memory_limit": "memory.limit"}[limit]
    import os
    # Room for the sanitizers' own bookkeeping: a redzone and shadow bytes
    # for each of the tree's small blocks.
    bound = (64 if "ASAN_OPTIONS" in os.environ else 32) * MIB
    names = list(COMPILE_SHAPES["SHAPES"])
    rows = run_compile_shapes(limit, mode, names) if limit != "memory_limit" else \
        [row for name in names for row in run_compile_shapes(limit, mode, [name])]
    for name, ended, peak in rows:
        # In the tight mode, its budget or operation limit may come first.
        tight = mode == "tight" and ("memory.limit" in ended or "script.max_operations" in ended)
        assert expected in ended or tight, (name, ended)
        if limit == "memory_limit":
            assert int(peak) < bound, (name, int(peak) / MIB)


# The ways a script runs that may read a file: plainly, in a unit and as a
# dry run (each answers the script's value).
def file_ways(g, policy):
    return {
        "execute": lambda s, **kw_: g.execute(s, policy=policy, **kw_),
        "atomic": lambda s, **kw_: g.execute(s, policy=policy, atomic=True, **kw_),
        "dry_run": lambda s, **kw_: g.dry_run(s, policy=policy, **kw_).result,
    }


@pytest.mark.parametrize("mode", MODES)
def test_an_import_of_what_is_not_a_regular_file_is_refused_at_once(mode, tmp_path):
    import os
    import socket
    os.mkfifo(tmp_path / "fifo.vesk")
    (tmp_path / "folder.vesk").mkdir()
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "socket.vesk"))
    # A link inside the root to a device outside it.
    os.symlink("/dev/zero", tmp_path / "zero.vesk")
    targets = {"fifo": "cannot open 'fifo.vesk': it is a FIFO, not a regular file",
               "folder": "cannot open 'folder.vesk': it is a directory, not a regular file",
               # Once "Module not found": a socket cannot be opened at all,
               # and says so as the stores do.
               "socket": "cannot open 'socket.vesk': No such device or address",
               "zero": "'zero.vesk' is outside the file root"}
    if os.geteuid() == 0:
        os.mknod(tmp_path / "device.vesk", 0o600 | 0o020000, os.makedev(1, 3))
        targets["device"] = "cannot open 'device.vesk': it is a character device, not a regular file"
    (tmp_path / "fine.vesk").write_text("export const x = 41;")
    g = hostile_graph(mode)
    policy = kw.AccessPolicy.allow_all().with_file_root(tmp_path)
    try:
        for way, run in file_ways(g, policy).items():
            for name, reason in targets.items():
                with pytest.raises(kw.KnotwardenError) as e:
                    run(f'import "{name}" as m; 1', timeout=30)
                assert reason in str(e.value), (way, str(e.value))
            assert run('import "fine" as m; m::x + 1') == 42
    finally:
        listener.close()


def test_a_module_past_the_budget_is_refused_before_it_is_read(tmp_path):
    # 200 MiB under a budget of 64 was read whole, to some 470 MiB, before
    # the budget stopped the run.
    (tmp_path / "big.vesk").write_text("// " + "x" * (100 * MIB) + "\nexport const x = 1;")
    printed, peak = run_with_peak(f"""
        g = kw.Graph(memory_limit=64 * MIB)
        policy = kw.AccessPolicy.allow_all().with_file_root({str(tmp_path)!r})
        try:
            g.execute('import "big" as m; m::x', policy=policy)
            print("no error")
        except kw.KnotwardenError as e:
            print("memory.limit" in str(e))
    """)
    assert printed == ["True"]
    assert peak < 48 * MIB, peak


@pytest.mark.parametrize("mode", MODES)
def test_file_writes_in_a_loop_meet_the_operation_limit(mode, tmp_path):
    # Each snapshot once counted as one operation: a loop of 10^5 writes ran
    # for minutes under the default limit. The time each takes counts now,
    # as a sleep's does.
    g = hostile_graph(mode)
    g.execute('g.add_v("a").iterate()')
    path = str(tmp_path / "s.kpack")
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute("for i in 0..100000 { g.export_snapshot(p); } 1", {"p": path},
                  policy=kw.AccessPolicy.allow_all(), timeout=300)


# ---- File work charged by what it moves ----
#
# Every script entry that reads or writes a file, as a loop body (`i` counts
# the turns). Each call costs the run a fixed figure, a thousand more for a
# write's sync, and one per 4 KiB of the file it read or wrote, so a loop of
# any of them meets the operation limit in bounded time.
FILE_ENTRIES = {
    "export_snapshot": 'g.export_snapshot("out.kpack");',
    "export_graphml": 'g.export_graphml("out.graphml");',
    "export_graphson": 'g.export_graphson("out.json");',
    "import_graphml": 'GraphSource::empty().import_graphml("in.graphml");',
    "import_graphson": 'GraphSource::empty().import_graphson("in.json");',
    "GraphSource::file": 'GraphSource::file("in.graphml").v().limit(1).count().next();',
    "import": 'import "module" as m;',
    # Writes the graph's journal.
    "mark": 'g.mark("m" + i);',
}
# Once counted as the operations of their call alone.
NEWLY_CHARGED = ["GraphSource::file", "import", "mark"]


def file_fixture(g, root, vertices):
    """Gives `g` `vertices` vertices and a "tick" vertex, writes beside them
    in `root` the graph files the entries read and a module of about 100
    bytes a vertex, and starts a journal for `mark`; answers the policy of
    the root."""
    g.execute(f'for i in 0..{vertices} {{ g.add_v("n").property("k", i).iterate(); }}')
    policy = kw.AccessPolicy.allow_all().with_file_root(root)
    g.execute('g.export_graphml("in.graphml"); g.export_graphson("in.json"); 1', policy=policy)
    (root / "module.vesk").write_text("// " + "x" * (100 * vertices) + "\nexport const x = 1;")
    g.execute('g.add_v("tick").property("n", 0).iterate()')
    g.start_journal(str(root / "graph.kwj"))
    return policy


def endless(entry, tick=False):
    """A loop of `entry`; with `tick`, each turn leaves its number on the
    tick vertex (which only a plain run keeps)."""
    if not tick:
        return "let i = 0; loop { i += 1; %s }" % entry
    return 'let t = g.v().has_label("tick").next(); let i = 0; loop { i += 1; %s g.v(t).property("n", i).iterate(); }' % entry


@pytest.mark.parametrize("entry", FILE_ENTRIES)
@pytest.mark.parametrize("mode", MODES)
def test_a_loop_of_file_work_meets_the_operation_limit(mode, entry, tmp_path):
    # The default limit allows some ten seconds of file work: the entries
    # the existing snapshot test does not already run there, and every one
    # in every way under the tight limit. The time-out only keeps a
    # regression from hanging the suite.
    if mode == "default" and entry not in NEWLY_CHARGED:
        pytest.skip("runs in the tight mode")
    g = hostile_graph(mode)
    policy = file_fixture(g, tmp_path, 10)
    ways = file_ways(g, policy)
    if mode == "default" or entry == "mark":
        # A mark is refused inside a unit.
        ways = {"execute": ways["execute"]}
    for way, run in ways.items():
        with pytest.raises(kw.KnotwardenError) as e:
            run(endless(FILE_ENTRIES[entry]), timeout=300)
        assert "script.max_operations" in str(e.value), (way, str(e.value))


# The file each entry reads or writes.
FILE_OF_ENTRY = {"export_snapshot": "out.kpack", "export_graphml": "out.graphml", "export_graphson": "out.json",
                 "import_graphml": "in.graphml", "import_graphson": "in.json", "GraphSource::file": "in.graphml",
                 "import": "module.vesk"}


@pytest.mark.parametrize("entry", list(FILE_OF_ENTRY))
def test_file_work_costs_by_what_the_file_holds(entry, tmp_path):
    # The same loop over a file of one vertex and one of 20,000, each run
    # twice to the same limit: counted by what the calls move, not by the
    # time they took, a run makes the same turns every time, and a turn
    # over the large file costs one operation more per 4 KiB it holds
    # more. Each turn leaves its number on the tick vertex, which a plain
    # run keeps.
    import math
    limit = 150_000
    turns, pages = {}, {}
    for vertices in (1, 20_000):
        g = kw.Graph()
        root = tmp_path / str(vertices)
        root.mkdir()
        policy = file_fixture(g, root, vertices)
        g.set_limits(max_operations=limit)
        made = []
        for _ in range(2):
            with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
                g.execute(endless(FILE_ENTRIES[entry], tick=True), policy=policy, timeout=300)
            made.append(g.execute('g.v().has_label("tick").values("n").next()'))
        assert made[0] == made[1], (vertices, made)
        turns[vertices] = made[0]
        pages[vertices] = math.ceil((root / FILE_OF_ENTRY[entry]).stat().st_size / 4096)
    # The operations a turn cost, from the turns the limit allowed (the
    # last one cut short: within limit / turns^2 of it).
    per_turn = {v: limit / t for v, t in turns.items()}
    slack = 2 + sum(limit / t ** 2 for t in turns.values())
    assert abs(per_turn[20_000] - per_turn[1] - (pages[20_000] - pages[1])) <= slack, (turns, pages)


@pytest.mark.parametrize("way", ["execute", "atomic", "dry_run"])
def test_a_file_call_that_fails_answers_its_own_error_past_the_limit(way, tmp_path):
    # Under a limit that one file call's charge passes, a call that fails
    # still says why it failed: a module that does not compile, an export
    # onto a folder, a read of what is no graph file.
    (tmp_path / "bad.vesk").write_text("let = ;\nexport const x = 1;")
    (tmp_path / "folder.graphml").mkdir()
    (tmp_path / "junk.graphml").write_text("not a graph")
    g = kw.Graph()
    g.set_limits(max_operations=100)
    run = file_ways(g, kw.AccessPolicy.allow_all().with_file_root(str(tmp_path)))[way]
    for script, expected in [('import "bad" as m; 1', "Syntax error"),
                             ('g.export_graphml("folder.graphml"); 1', "folder.graphml"),
                             ('GraphSource::file("junk.graphml").v().count().next()', "XML parsing error")]:
        with pytest.raises(kw.KnotwardenError) as e:
            run(script)
        assert expected in str(e.value) and "max_operations" not in str(e.value), (script, str(e.value))


# The room a run's budget leaves, not the whole budget: a run that holds
# 36 MiB of strings under 64 MiB may not read in 30 MiB more.
HOLD_36_MIB = ('let s = "x"; s.pad(1048576, "x"); let xs = []; let ys = []; let zs = []; '
               'for i in 0..12 { xs.push(s + i); ys.push(s + i); zs.push(s + i); } ')


@pytest.mark.parametrize("way", ["execute", "atomic", "dry_run"])
def test_what_a_run_reads_in_must_fit_the_room_its_budget_leaves(way, tmp_path):
    import os
    (tmp_path / "big.vesk").write_text("// " + "x" * (30 * MIB) + "\nexport const x = 1;")
    # A small text whose compile alone takes most of the budget.
    (tmp_path / "lets.vesk").write_text("let a = 1; " * 200_000 + "\nexport const x = 1;")
    source = kw.Graph()
    for _ in range(3):  # 30 MiB that do not compress
        source.execute('g.add_v("a").property("p", s).iterate()', {"s": os.urandom(5 * MIB).hex()})
    source.save(str(tmp_path / "big.kpack"))
    run = {"execute": "g.execute(s, policy=policy)", "atomic": "g.execute(s, policy=policy, atomic=True)",
           "dry_run": "g.dry_run(s, policy=policy)"}[way]
    # The peak of the strings alone first, then how far each read grows it.
    printed, _ = run_with_peak(f"""
        policy = kw.AccessPolicy.allow_all().with_file_root({str(tmp_path)!r})
        for s in [{HOLD_36_MIB!r} + '1', {HOLD_36_MIB!r} + 'import "big" as m; m::x',
                  {HOLD_36_MIB!r} + 'GraphSource::file("big.kpack").v().count().next()',
                  {HOLD_36_MIB!r} + 'import "lets" as m; m::x']:
            g = kw.Graph(memory_limit=64 * MIB)
            held = hwm()
            try:
                {run}
                print("no error")
            except kw.KnotwardenError as e:
                print(str(e).splitlines()[0])
            print(hwm() - held)
        # Alone, each fits.
        g = kw.Graph(memory_limit=64 * MIB)
        print(g.execute('import "big" as m; m::x', policy=policy),
              g.execute('GraphSource::file("big.kpack").v().count().next()', policy=policy),
              g.execute('import "lets" as m; m::x', policy=policy))
    """)
    assert printed[0] == "no error", printed
    assert "memory.limit" in printed[2], printed
    assert "The snapshot needs about" in printed[4] and "more than the memory limit" in printed[4], printed
    # The module's compile ends at the room the run leaves, not at a whole
    # budget of its own beside the strings.
    assert "memory.limit" in printed[6], printed
    assert printed[8] == "1 3 1", printed
    # The reads were refused before they were made: once the strings and
    # the 30 MiB read in were held at once. The compile was stopped once it
    # held the 28 MiB the strings left (with a budget of its own it grew
    # the peak by some 60 MiB).
    assert int(printed[3]) < 16 * MIB and int(printed[5]) < 16 * MIB, printed
    assert int(printed[7]) < 40 * MIB, printed
