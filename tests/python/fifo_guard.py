"""The guard of tests that open FIFOs: a FIFO opened for reading waits for a
writer, so a hang ends the run with the stacks printed instead of stalling
it. A test module takes it by importing `never_hang`."""

import contextlib
import faulthandler
import os

import pytest

# A FIFO that never gets its writer waits forever, while the Ctrl-C tests'
# few seconds of work were seen to take more than 90 on a loaded machine
# (a load of 40 on 15 cores, memory reclaimed with no swap): the bound
# ends the first, far past the second.
HANG_SECONDS = 600


@pytest.fixture(autouse=True)
def never_hang(request):
    # The stacks go where the run's own output goes. While a test runs,
    # pytest holds fd 2 (and sys.stderr) captured, and the process ends
    # before any capture is shown: dumped there, they would be lost and the
    # run would end with status 1 and a row of dots.
    capture = request.config.pluginmanager.getplugin("capturemanager")
    shown = capture.global_and_fixture_disabled() if capture is not None else contextlib.nullcontext()
    with shown:
        terminal = os.dup(2)
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=terminal)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        os.close(terminal)
