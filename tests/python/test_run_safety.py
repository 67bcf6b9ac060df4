"""What a run does when its caller or its callbacks stop it: refusals raised
inside script callbacks, Ctrl-C while a script runs (atomic runs roll back),
sleeps that meet the run's limits, and fork() while a script runs."""

import os
import sys
import threading

import pytest

import knotwarden as kw
from forks import fork_and_run, wait_for_child
from interrupts import interrupt_soon

# Every kind of engine function that calls back into script code; W stands
# for the callback's body.
CALLBACKS = [
    "[2, 1].map(|x| { W; x })",
    "[2, 1].filter(|x| { W; true })",
    "[2, 1].for_each(|i| { W; })",
    "[2, 1].index_of(|x| { W; false })",
    "[2, 1].find(|x| { W; false })",
    "[2, 1].find_map(|x| { W; () })",
    "[2, 1].some(|x| { W; false })",
    "[2, 1].all(|x| { W; true })",
    "[2, 1].dedup(|a, b| { W; false })",
    "[2, 1].reduce(|acc, x| { W; x }, 0)",
    "[2, 1].reduce_rev(|acc, x| { W; x }, 0)",
    "[2, 1].zip([3, 4], |a, b| { W; a })",
    "[2, 1].sort(|a, b| { W; 0 })",
    "[2, 1].sort_by(|a, b| { W; 0 })",
    "[2, 1].order(|a, b| { W; 0 })",
    "[2, 1].order_by(|a, b| { W; 0 })",
    "[2, 1].drain(|x| { W; false })",
    "[2, 1].retain(|x| { W; true })",
    "#{a: 1, b: 2}.map(|k, v| { W; v })",
    "#{a: 1, b: 2}.filter(|k, v| { W; true })",
    "#{a: 1, b: 2}.drain(|k, v| { W; false })",
    "#{a: 1, b: 2}.retain(|k, v| { W; true })",
]

WRITES = [
    'g.add_v("x").iterate()',
    'g.v("1").property("age", 99).iterate()',
    'g.v("2").drop().iterate()',
    'g.e("7").drop().iterate()',
    'g.export_graphml("out.graphml")',
    'g.import_graphml("in.graphml")',
]

STATE = 'let a = g.v("1").values("age").to_list(); [g.v().count().next(), g.e().count().next(), a]'


def script(callback, write):
    # The callback runs inside a function-free block so that its value is
    # dropped; `let` keeps an in-place call (sort, drain) on a variable.
    return "let xs = " + callback.replace("W", write) + "; 0"


@pytest.mark.parametrize("callback", CALLBACKS)
def test_a_callback_runs_its_writes(callback):
    g = kw.Graph.tinkerpop_modern()
    g.execute(script(callback, 'g.add_v("seen").iterate()'))
    assert g.execute('g.v().has_label("seen").count().next()') >= 1


@pytest.mark.parametrize("callback", CALLBACKS)
@pytest.mark.parametrize("write", WRITES)
def test_a_refusal_inside_a_callback_reaches_the_caller(callback, write, tmp_path):
    g = kw.Graph.tinkerpop_modern()
    g.execute('g.export_graphml("in.graphml")',
              policy=kw.AccessPolicy.allow_all().with_file_root(str(tmp_path)))
    before = g.execute(STATE)
    read_only = kw.AccessPolicy.read_only().with_file_root(str(tmp_path))
    for atomic in (False, True):
        with pytest.raises(kw.PermissionDeniedError):
            g.execute(script(callback, write), atomic=atomic, policy=read_only)
    assert g.execute(STATE) == before
    assert not (tmp_path / "out.graphml").exists()


def test_a_failing_comparer_ends_the_sort():
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError, match="boom"):
        g.execute('let xs = [3, 1, 2]; xs.sort(|a, b| { throw "boom"; }); xs')
    with pytest.raises(kw.KnotwardenError, match="boom"):
        g.execute('let xs = [1, 1, 2]; xs.dedup(|a, b| { throw "boom"; }); xs')
    # Values no `==` compares are simply not duplicates.
    assert g.execute('let xs = [1, "a", "a", 2.0]; xs.dedup(); xs') == [1, "a", 2.0]


def test_the_operation_limit_ends_a_sleep():
    g = kw.Graph()
    g.set_limits(max_operations=200)
    with pytest.raises(kw.KnotwardenError, match="operations"):
        g.execute("sleep(30); 1")


@pytest.mark.parametrize("atomic", [False, True])
def test_ctrl_c_stops_a_sleeping_script(atomic):
    g = kw.Graph.tinkerpop_modern()
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.execute("sleep(30); 1", atomic=atomic)
    finally:
        timer.cancel()
    # The graph's lock is free again and the thread's worker serves on, for
    # runs that look at their cancel flag as often as the stopped one did.
    assert g.execute('g.add_v("after").iterate(); g.v().count().next()', atomic=True) == 7
    assert g.execute("sleep(0.05); 1", atomic=atomic) == 1
    assert g.dry_run("sleep(0.05); 2").result == 2


@pytest.mark.parametrize("body", [
    'g.add_v("x").iterate(); sleep(0.01);',
    'g.add_v("x").iterate();',
])
def test_ctrl_c_rolls_an_atomic_write_loop_back(body):
    g = kw.Graph.tinkerpop_modern()
    # An optimised build can spend the default operation budget before the
    # signal arrives; the run must end by the interrupt, not by its limit.
    g.set_limits(max_operations=1_000_000_000)
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.execute("loop { " + body + " }", atomic=True)
    finally:
        timer.cancel()
    assert g.execute('g.v().count().next()') == 6


def test_ctrl_c_stops_a_dry_run():
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(max_operations=1_000_000_000)
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.dry_run('loop { g.add_v("x").iterate(); }')
    finally:
        timer.cancel()
    assert g.execute('g.v().count().next()') == 6


def test_the_docstrings_say_how_to_stop_a_run():
    for method in (kw.Graph.execute, kw.Graph.query, kw.Graph.dry_run):
        assert "KeyboardInterrupt" in method.__doc__


CHILD = """
g = kw.Graph.tinkerpop_modern()
assert g.execute('g.add_v("child").iterate(); g.v().count().next()', atomic=True) == 7
assert g.execute('let n = 0; for i in 0..1000 { n += i; } n') == 499500
# Scripts and the methods that write without one (before any lock of the
# parent's graph is taken: a thread of the parent may have held it).
for write in (lambda: parent.execute('g.add_v("x").iterate()'),
              lambda: parent.set_schema({"vertices": {}}),
              lambda: parent.patch_schema({}),
              lambda: parent.import_graphml("absent.graphml"),
              lambda: parent.import_graphson("absent.json")):
    try:
        write()
    except kw.KnotwardenError as e:
        assert "fork" in str(e), str(e)
    else:
        raise AssertionError("the parent's graph took a write in the child")
"""


def run_child(parent):
    """Forks; the child runs CHILD and reports through its exit code, and is
    killed when it outlives its time (a hang fails the caller)."""
    return wait_for_child(fork_and_run(CHILD, {"kw": kw, "parent": parent}))


@pytest.mark.skipif(sys.platform != "linux", reason="fork")
def test_a_forked_child_makes_its_own_graphs_and_refuses_the_parents():
    parent = kw.Graph.tinkerpop_modern()
    parent.execute('g.v().count().next()')
    status = run_child(parent)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert parent.execute('g.v().count().next()') == 6


@pytest.mark.skipif(sys.platform != "linux", reason="fork")
@pytest.mark.parametrize("script,atomic", [
    ('loop { g.add_v("x").iterate(); }', True),
    ('loop { g.add_v("x").iterate(); }', False),
    ('loop { g.v().out().count().next(); }', False),
    ('sleep(3);', True),
])
def test_fork_while_a_script_runs(script, atomic):
    parent = kw.Graph.tinkerpop_modern()
    # Bounds the parent's run: it ends at the operation limit.
    parent.set_limits(max_operations=300_000)
    started = threading.Event()

    def runner():
        started.set()
        try:
            parent.execute(script, atomic=atomic)
        except kw.KnotwardenError:
            pass

    worker = threading.Thread(target=runner)
    worker.start()
    started.wait()
    threading.Event().wait(0.2)
    try:
        status = run_child(parent)
    finally:
        worker.join()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
