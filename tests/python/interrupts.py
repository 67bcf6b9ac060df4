"""Ctrl-C as a terminal would send it, for the tests of runs it stops."""

import os
import signal
import threading


def interrupt_soon():
    """Sends SIGINT to this process once the script has started (from a
    timer thread, as a terminal's Ctrl-C would arrive)."""
    # A test run started in the background (`make test &`) inherits SIGINT
    # ignored, and Python then installs no KeyboardInterrupt handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


class _WhenReady:
    def __init__(self, ready):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._send, args=(ready,), daemon=True)
        self._thread.start()

    def _send(self, ready):
        # Polled, as the run it waits for holds no lock this thread could
        # wait on; given up after a minute, as the run's hold is.
        for _ in range(12_000):
            if self._stop.is_set():
                return
            if ready():
                os.kill(os.getpid(), signal.SIGINT)
                return
            self._stop.wait(0.005)

    def cancel(self):
        self._stop.set()
        self._thread.join()


def interrupt_when(ready):
    """Sends SIGINT to this process once ready() is true (polled from a
    thread of its own, as a terminal's Ctrl-C would arrive), so that it
    falls where the run waits, however long the run takes to get there.
    cancel() stops the wait."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return _WhenReady(ready)
