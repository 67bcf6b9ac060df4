"""The `timeout` keyword of the script calls: a deadline over the whole run
(loops, sleeps, traversals, nested runs, the wait for the graph's write
lock), from any thread, that ends the run with the time-out error and
commits nothing of an atomic run."""

import math
import threading

import pytest

import knotwarden as kw
from interrupts import interrupt_soon
from threads import in_thread

# Each one runs far past the deadline the tests give it; each writes first,
# so a rollback shows in the vertex count.
ENDLESS = [
    'g.add_v("x").iterate(); sleep(30); 1',
    'g.add_v("x").iterate(); loop { }',
    'g.add_v("x").iterate(); loop { g.v().out().count().next(); }',
    'g.add_v("x").iterate(); loop { g.add_v("y").iterate(); }',
    # A run that catches what fails inside it still meets the deadline.
    'g.add_v("x").iterate(); loop { try { g.v().map(|v| { throw "no"; }).iterate(); } catch { } }',
]

DEADLINE_S = 0.3


def assert_timed_out(excinfo):
    assert "evaluationTimeout of 300 ms" in str(excinfo.value), str(excinfo.value)


@pytest.mark.parametrize("script", ENDLESS)
def test_the_deadline_ends_a_run_in_every_mode(script):
    g = kw.Graph.tinkerpop_modern()
    # Nothing but the deadline bounds these runs.
    g.set_limits(unlimited=True)
    with pytest.raises(kw.KnotwardenError) as plain:
        g.execute(script, timeout=DEADLINE_S)
    assert_timed_out(plain)
    # What the plain run wrote before the deadline stays; nothing more.
    written = g.execute("g.v().count().next()")
    assert written >= 7
    with pytest.raises(kw.KnotwardenError) as atomic:
        g.execute(script, atomic=True, timeout=DEADLINE_S)
    assert_timed_out(atomic)
    with pytest.raises(kw.KnotwardenError) as dry:
        g.dry_run(script, timeout=DEADLINE_S)
    assert_timed_out(dry)
    assert g.execute("g.v().count().next()") == written
    # The graph's lock is free and the worker serves on.
    assert g.execute('g.add_v("after").iterate(); 1', atomic=True, timeout=30) == 1


def test_the_deadline_reaches_a_call_from_another_thread():
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError) as e:
        in_thread(lambda: g.query("sleep(30); 1", atomic=True, timeout=DEADLINE_S))
    assert_timed_out(e)


def test_a_run_within_its_deadline_answers():
    g = kw.Graph.tinkerpop_modern()
    assert g.execute("g.v().count().next()", timeout=30) == 6
    assert g.execute('g.add_v("x").iterate(); g.v().count().next()', atomic=True, timeout=30.5) == 7
    result = g.dry_run('g.add_v("y").iterate(); 1', timeout=30)
    assert result.result == 1
    assert g.execute("g.v().count().next()", timeout=None) == 7
    # A huge span is no deadline at all.
    assert g.execute("1", timeout=1e300) == 1
    assert g.execute("1", timeout=math.inf) == 1


@pytest.mark.parametrize("value,error", [
    (0, ValueError),
    (-1, ValueError),
    (-0.5, ValueError),
    (math.nan, ValueError),
    (True, TypeError),
    ("1", TypeError),
    ([1], TypeError),
])
def test_a_timeout_that_is_not_a_positive_number_is_refused(value, error):
    g = kw.Graph()
    with pytest.raises(error, match="timeout"):
        g.execute("1", timeout=value)
    with pytest.raises(error, match="timeout"):
        g.dry_run("1", timeout=value)


def hold_the_write_lock(g, seconds):
    """An atomic run on a thread of its own that holds g's write lock for
    about `seconds`; answers the thread."""
    holder = threading.Thread(target=lambda: g.execute(f'g.add_v("holder").iterate(); sleep({seconds}); 1', atomic=True))
    holder.start()
    return holder


def blocked_until_it_gives_up(holder, call):
    """Runs `call` until it raises (it answers only while the holder has not
    yet taken the lock): answers what it raised."""
    while True:
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - the caller checks it
            return e
        assert holder.is_alive(), "the holder ended before it held the lock"


# A run of every kind behind another thread's atomic run: each waits for the
# graph's write lock, and each gives up at its deadline.
BLOCKED = [
    lambda g: g.execute("g.v().count().next()", timeout=DEADLINE_S),
    lambda g: g.execute('g.add_v("blocked").iterate(); 1', timeout=DEADLINE_S),
    lambda g: g.execute('g.add_v("blocked").iterate(); 1', atomic=True, timeout=DEADLINE_S),
    lambda g: g.dry_run('g.add_v("blocked").iterate(); 1', timeout=DEADLINE_S),
]


def test_the_deadline_and_ctrl_c_end_a_wait_for_the_write_lock():
    g = kw.Graph.tinkerpop_modern()
    holder = hold_the_write_lock(g, 6)
    try:
        first = blocked_until_it_gives_up(holder, lambda: BLOCKED[0](g))
        assert isinstance(first, kw.KnotwardenError) and "evaluationTimeout of 300 ms" in str(first), first
        for call in BLOCKED[1:]:
            with pytest.raises(kw.KnotwardenError) as e:
                call(g)
            assert_timed_out(e)
        # Ctrl-C reaches a caller that waits for the lock as well.
        timer = interrupt_soon()
        try:
            with pytest.raises(KeyboardInterrupt):
                g.execute('g.add_v("blocked").iterate(); 1', atomic=True)
        finally:
            timer.cancel()
        assert holder.is_alive(), "the holder ended while the blocked calls waited"
    finally:
        holder.join()
    # Nothing of the blocked runs was written; the holder's run committed.
    assert g.execute('g.v().has_label("blocked").count().next()') == 0
    assert g.execute('g.v().has_label("holder").count().next()') == 1


# Writing runs of every kind behind a long reader: each claims the write lock
# and waits for the reader to leave, and gives up at its deadline, or, where
# the traversal itself waits (an atomic or dry run takes the lock for the
# whole script before any traversal), at the traversal's own
# evaluationTimeout.
BEHIND_A_READER = [
    lambda g: g.execute('g.add_v("blocked").iterate(); 1', timeout=DEADLINE_S),
    lambda g: g.execute('g.add_v("blocked").iterate(); 1', atomic=True, timeout=DEADLINE_S),
    lambda g: g.dry_run('g.add_v("blocked").iterate(); 1', timeout=DEADLINE_S),
    lambda g: g.execute('g.with("evaluationTimeout", 300).add_v("blocked").iterate(); 1'),
    lambda g: g.execute('let n = g.v().count().next(); g.with("evaluationTimeout", 300).add_v("blocked").iterate(); n'),
    # A traversal's own time-out ends the wait even when the caller allows more.
    lambda g: g.execute('g.with("evaluationTimeout", 300).add_v("blocked").iterate(); 1', timeout=60),
]


def test_a_writer_behind_a_long_reader_gives_up_and_lets_readers_in(run):
    g = kw.Graph.tinkerpop_modern()
    run(g, "reset_rendezvous")
    reader = threading.Thread(target=lambda: run(g, "hold_read_lock"))
    reader.start()
    try:
        while run(g, "arrivals") == 0:
            assert reader.is_alive()
        for call in BEHIND_A_READER:
            with pytest.raises(kw.KnotwardenError) as e:
                call(g)
            assert_timed_out(e)
            # The writer withdrew its claim: readers get in beside the long one.
            assert g.execute("g.v().count().next()", timeout=30) == 6
        timer = interrupt_soon()
        try:
            with pytest.raises(KeyboardInterrupt):
                g.execute('g.add_v("blocked").iterate(); 1')
        finally:
            timer.cancel()
        assert g.execute("g.v().count().next()", timeout=30) == 6
        assert reader.is_alive(), "the reader ended while the writers waited"
    finally:
        run(g, "release_spin")
        reader.join()
    assert g.execute('g.add_v("after").iterate(); g.v().count().next()', atomic=True, timeout=30) == 7
