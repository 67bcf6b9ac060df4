"""Runs a call on a thread of its own and hands back its value or raises its
exception on the asking thread (the tests' way to reach a fresh worker).
With a time-out, a call that has not returned by then fails the test (the
thread is left behind as a daemon). With stack_bytes, the thread is made
with a stack of that size."""

import threading


def in_thread(fn, timeout=None, stack_bytes=None):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    old = threading.stack_size(stack_bytes) if stack_bytes is not None else None
    try:
        t = threading.Thread(target=body, daemon=timeout is not None)
        t.start()
    finally:
        if stack_bytes is not None:
            threading.stack_size(old)
    t.join(timeout)
    assert not t.is_alive(), "the call did not return"
    if "error" in out:
        raise out["error"]
    return out["value"]
