"""The guard of tests that open FIFOs: a FIFO opened for reading waits for a
writer, so a hang ends the run with the stacks printed instead of stalling
it. A test module takes it by importing `never_hang`."""

import faulthandler

import pytest


@pytest.fixture(autouse=True)
def never_hang():
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
