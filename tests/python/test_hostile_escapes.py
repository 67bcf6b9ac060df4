"""Hostile scripts that once escaped the default limits end at them, and
the limits leave room for ordinary work: a sleep costs the run operations
by the time it takes, and a small traversal costs by its work."""

import pytest

import knotwarden as kw


def test_a_sleep_without_end_meets_the_default_operation_limit():
    # Once counted one operation a millisecond: hours under the default
    # limit of ten million. The time-out only keeps a regression from
    # hanging the suite: the operation limit must end the run first.
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute("sleep(9223372036854775807); 1", timeout=120)


def test_the_operation_limit_ends_a_long_float_sleep_early():
    g = kw.Graph()
    g.set_limits(max_operations=100_000)  # a tenth of a second of sleep
    with pytest.raises(kw.KnotwardenError, match="script.max_operations"):
        g.execute("sleep(1.0e300); 1", timeout=60)
    assert g.execute("sleep(0.05); 1") == 1
