"""The two roads of a script call: on the calling thread itself, where its
stack has the room the run needs, or on the thread's script worker. Which
road a call takes, and that nothing else tells them apart: answers, errors
(stack overflows included), Ctrl-C, time-outs, threads, calls made from a
signal handler in the middle of a run, in plain, atomic and dry runs."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import knotwarden as kw
from every_way import ROADS as MODES
from interrupts import interrupt_soon
from threads import in_thread

WORKER = "knotwarden-scri"
# A value depth whose run needs more stack than any thread here has: the
# calls of a graph with it all go to the worker.
WORKER_DEPTH = 100_000


def own_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


def road_taken(g):
    """Where a call from this thread on `g` runs: "caller" or "worker"."""
    name = kw._testing.run(g, "thread_name", road="either")
    if name == WORKER:
        return "worker"
    assert name == own_thread_name()
    # The rule it ran by: the stack left there holds what the run needs.
    room, need = kw._testing.run(g, "stack_room", road="either")
    assert room >= need
    return "caller"


def in_thread_with_stack(stack_bytes, fn):
    return in_thread(fn, stack_bytes=stack_bytes)


# The room a thread has against what its calls need: the need grows with
# the value depth a run may convert. (The C library hands a new thread the
# stack of an ended one up to four times the size asked for, so only rows
# whose road no such stack changes are here.)
@pytest.mark.parametrize("stack_bytes, value_depth, road", [
    (None, None, "caller"),              # the main thread, default limits
    (None, WORKER_DEPTH, "worker"),      # the main thread, a depth no stack here holds
    (256 << 10, None, "worker"),         # a thread made with a small stack
    (512 << 10, 128, "worker"),
    (16 << 20, None, "caller"),
    (16 << 20, 2_000, "caller"),
    (16 << 20, 20_000, "worker"),
    (80 << 20, 4_000, "caller"),
])
def test_a_call_runs_on_its_own_thread_where_the_stack_has_room(stack_bytes, value_depth, road):
    g = kw.Graph.tinkerpop_modern()
    if value_depth is not None:
        g.set_limits(max_value_depth=value_depth)
    if stack_bytes is None:
        assert road_taken(g) == road
    else:
        assert in_thread_with_stack(stack_bytes, lambda: road_taken(g)) == road
    # Either way the call answers, and the worker's own road still works.
    assert g.execute('g.v("1").values("name").next()') == "marko"
    assert kw._testing.run(g, "thread_name") == WORKER


def on_road(road):
    """A fresh modern graph whose calls from the main thread take `road`."""
    g = kw.Graph.tinkerpop_modern()
    if road == "worker":
        g.set_limits(max_value_depth=WORKER_DEPTH)
    assert road_taken(g) == road
    return g


def outcome(fn):
    try:
        return ("value", fn())
    except BaseException as e:  # noqa: BLE001 - compared, not handled
        return (type(e).__name__, str(e))


def recursion(nesting, calls):
    """A script function that calls itself `calls` deep, each call inside
    `nesting` brackets: native stack grows with both."""
    body = "(1 + " * nesting + "d(n - 1)" + ")" * nesting
    return "fn d(n) { if n == 0 { 0 } else { %s } } d(%d)" % (body, calls)


def traversal_recursion(calls):
    """Each level a traversal run inside a script function that the level
    above calls from its own traversal's argument: the traversal's native
    frames between every two evaluations."""
    return ("fn d(src, n) { if n == 0 { 0 } else { src.inject(d(src, n - 1) + 1).next() } } "
            "d(g, %d)" % calls)


SCRIPTS = [
    'g.v("1").values("name").next()',
    'g.v().has("age", P.gt(30)).values("name").order().to_list()',
    'g.add_v("person").property("name", "x").iterate(); g.v().count().next()',
    'g.v("1").property("age", 30).iterate(); g.v("1").values("age").next()',
    'g.v("1").out("nothing").next()',
    'let a = [1, 2]; a[5]',
    'throw "by the script"',
    '1 +',
    '|x| x + 1',
    '[1, |x| x]',
    'g.v()',
] + [recursion(n, c) for n in (0, 8, 16, 24) for c in (1, 16, 31, 32)] + [
    traversal_recursion(c) for c in (1, 4, 8, 15, 16, 40)]


def deepest_nesting():
    """The deepest bracket nesting the parser takes inside the function of
    recursion(): with 31 calls of it, the deepest native recursion a script
    from Python reaches (the call levels are capped at 32)."""
    g = kw.Graph()
    k = 1
    while outcome(lambda: g.execute(recursion(k + 1, 1)))[0] == "value":
        k += 1
    return k


@pytest.mark.parametrize("mode", sorted(MODES))
def test_both_roads_answer_alike(mode):
    caller, worker = on_road("caller"), on_road("worker")
    deepest = deepest_nesting()
    for script in SCRIPTS + [recursion(k, c) for k in (deepest, deepest + 1) for c in (31, 32)]:
        here = outcome(lambda: MODES[mode](caller, script))
        there = outcome(lambda: MODES[mode](worker, script))
        assert here == there, script
        # And so does the graph each left.
        left = "[g.v().value_map().to_list(), g.e().count().next()]"
        assert caller.execute(left) == worker.execute(left), script


def test_a_small_stack_thread_meets_the_same_stack_limits_as_the_main_thread():
    g = on_road("caller")
    scripts = [recursion(n, c) for n in (16, 24) for c in (16, 31)] + [traversal_recursion(c) for c in (8, 15, 40)]
    here = [outcome(lambda: g.execute(s)) for s in scripts]
    there = in_thread_with_stack(256 << 10, lambda: [outcome(lambda: g.execute(s)) for s in scripts])
    assert in_thread_with_stack(256 << 10, lambda: road_taken(g)) == "worker"
    assert here == there


STOPPED = {
    "a sleep": "sleep(30); 1",
    "a write loop": 'let i = 0; loop { g.add_v("tick").iterate(); i += 1; }',
    # The graph's lock held throughout (the write lock in a unit).
    "a long traversal": "g.inject(1).repeat(__.identity()).times(1000000000).count().next()",
}


@pytest.mark.parametrize("road", ["caller", "worker"])
@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("what", sorted(STOPPED))
def test_ctrl_c_stops_a_run_on_either_road(road, mode, what):
    g = on_road(road)
    g.set_limits(max_operations=2**62, **({"max_value_depth": WORKER_DEPTH} if road == "worker" else {}))
    assert road_taken(g) == road
    timer = interrupt_soon()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            MODES[mode](g, STOPPED[what])
    finally:
        timer.cancel()
    assert time.monotonic() - start < 10
    if mode != "plain":
        # Nothing the stopped unit wrote stays.
        assert g.execute("g.v().count().next()") == 6
    assert g.execute('g.v("1").values("name").next()') == "marko"


@pytest.mark.parametrize("road", ["caller", "worker"])
@pytest.mark.parametrize("mode", sorted(MODES))
def test_a_time_out_ends_a_run_alike_on_either_road(road, mode):
    g = on_road(road)
    call = {
        "plain": lambda: g.execute("sleep(30); 1", timeout=0.2),
        "atomic": lambda: g.execute('g.add_v("x").iterate(); sleep(30); 1', atomic=True, timeout=0.2),
        "dry_run": lambda: g.dry_run('g.add_v("x").iterate(); sleep(30); 1', timeout=0.2),
    }[mode]
    start = time.monotonic()
    with pytest.raises(kw.KnotwardenError) as e:
        call()
    assert time.monotonic() - start < 10
    assert "0.2" in str(e.value) or "200" in str(e.value), str(e.value)
    assert g.execute("g.v().count().next()") == 6


@pytest.mark.parametrize("road", ["caller", "worker"])
def test_a_signal_handler_may_call_the_graph_in_the_middle_of_a_run(road):
    g = on_road(road)
    seen = []

    def handler(signum, frame):
        seen.append(g.execute('g.v("1").values("name").next()'))
        # A call made while a run of this thread is under way goes to the
        # worker: the run below it holds the stack it measured.
        seen.append(road_taken(g))

    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        assert g.execute("sleep(1); 7") == 7
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
    assert seen == ["marko", "worker"]


@pytest.mark.parametrize("stack_bytes", [256 << 10, 16 << 20])
def test_threads_calling_at_once_on_either_road(stack_bytes):
    g = kw.Graph.tinkerpop_modern()
    failures = []

    def caller(k):
        for i in range(40):
            tag = f"{k}-{i}"
            if i % 4 == 0:
                got = g.execute('g.add_v("w").property("tag", t).iterate(); t', {"t": tag}, atomic=True)
            elif i % 4 == 1:
                got = g.dry_run('g.add_v("d").property("tag", t).iterate(); t', {"t": tag}).result
            else:
                got = g.execute('[t, g.v("1").values("name").next()]', {"t": tag})
                got = got[0] if got[1] == "marko" else got
            if got != tag:
                failures.append((tag, got))

    old = threading.stack_size(stack_bytes)
    try:
        threads = [threading.Thread(target=caller, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
    finally:
        threading.stack_size(old)
    for t in threads:
        t.join()
    assert failures == []
    assert g.execute('g.v().has_label("w").count().next()') == 60
    assert g.execute('g.v().has_label("d").count().next()') == 0


def test_an_export_waits_for_a_run_without_holding_the_interpreter(tmp_path):
    # The run on the main thread holds the write lock and, every 50 ms,
    # takes the interpreter lock to run signal handlers; an export on
    # another thread that waited for the graph while holding the
    # interpreter lock would stop both for good.
    code = f"""
import threading, time, knotwarden as kw
g = kw.Graph.tinkerpop_modern()
def export():
    time.sleep(0.2)
    g.export_graphml({str(tmp_path / "out.graphml")!r})
t = threading.Thread(target=export)
t.start()
print(g.execute('g.add_v("x").iterate(); sleep(1); g.v().count().next()', atomic=True))
t.join()
print(open({str(tmp_path / "out.graphml")!r}).read().count("<node "))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["7", "7"]
