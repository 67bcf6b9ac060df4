"""Runs a call on a thread of its own and hands back its value or raises its
exception on the asking thread (the tests' way to reach a fresh worker)."""

import threading


def in_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]
