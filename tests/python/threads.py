"""Runs a call on a thread of its own and hands back its value or raises its
exception on the asking thread (the tests' way to reach a fresh worker).
With a time-out, a call that has not returned by then fails the test (the
thread is left behind as a daemon)."""

import threading


def in_thread(fn, timeout=None):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=body, daemon=timeout is not None)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the call did not return"
    if "error" in out:
        raise out["error"]
    return out["value"]
