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
