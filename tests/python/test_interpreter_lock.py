"""The interpreter lock among the module's callers: threads that call the
module in turn hand it on among themselves (a caller taking it back looks,
for a short while, for the one that took it just before to let it go), and
a caller that takes it back and then does something else (runs Python for
a long time, sleeps, ends) holds up none of the others, whose answers stay
their own."""

import threading
import time

import pytest


def hold_in_python():
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass


def sleep_in_python():
    time.sleep(0.3)


def end_at_once():
    pass


# What the caller that takes the lock back last does before its thread ends
# without calling the module again.
AFTERWARDS = [hold_in_python, sleep_in_python, end_at_once]


@pytest.mark.parametrize("afterwards", AFTERWARDS, ids=[f.__name__ for f in AFTERWARDS])
@pytest.mark.parametrize("where", ["graph", "store"])
def test_a_caller_that_keeps_or_leaves_the_lock_holds_up_no_other_caller(kw, tmp_path, where, afterwards):
    threads_n, calls = 4, 40
    store = kw.Store.create(str(tmp_path / "s")) if where == "store" else None
    errors = []
    answers = {}
    started = threading.Barrier(threads_n + 1)

    def call(t):
        g = store.graph if store is not None else shared
        try:
            started.wait()
            got = []
            for i in range(calls):
                got.append(g.execute('g.add_v("item").property("t", t).property("i", i).values("i").next()',
                                     {"t": t, "i": i}))
            answers[t] = got
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def leave():
        g = store.graph if store is not None else shared
        try:
            started.wait()
            for i in range(calls // 4):
                g.execute("1 + i", {"i": i})
            afterwards()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    shared = kw.Graph()
    callers = [threading.Thread(target=call, args=(t,), daemon=True) for t in range(threads_n)]
    leaver = threading.Thread(target=leave, daemon=True)
    for th in callers + [leaver]:
        th.start()
    for th in callers + [leaver]:
        th.join(timeout=120)
    assert not any(th.is_alive() for th in callers + [leaver]), "a caller was held up"
    assert errors == []
    assert answers == {t: list(range(calls)) for t in range(threads_n)}
    g = store.graph if store is not None else shared
    assert g.execute('g.v().has_label("item").count().next()') == threads_n * calls
    if store is not None:
        store.close()
