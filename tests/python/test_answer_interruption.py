"""A time-out or a Ctrl-C that falls while a run turns its traversers into
the caller's answer ends the call as it would inside any step: the run's
error (or KeyboardInterrupt), no answer, and nothing the stopped run wrote
left behind, in plain, atomic and dry runs. The run is held at a check of
the answer's building until the interruption has come, so that it falls
there on any machine."""

import pytest

import knotwarden as kw
from every_way import write_graphml
from interrupts import interrupt_when

# Enough vertices for several checks of the answer's building (one per 1024
# values); the run is held at the second.
VERTICES = 3500
HOLD_AT = 2
TIMEOUT_S = 2.0

ANSWERS = [
    'g.v().property("seen", 1).to_list()',
    'g.v().property("seen", 1).value_map().to_list()',
    'g.v().property("seen", 1).out().out().path().to_list()',
]

MODES = {
    "plain": lambda g, script, **kw_: g.execute(script, **kw_),
    "atomic": lambda g, script, **kw_: g.execute('g.add_v("x").iterate(); ' + script, atomic=True, **kw_),
    "dry_run": lambda g, script, **kw_: g.dry_run('g.add_v("x").iterate(); ' + script, **kw_),
}


@pytest.fixture
def chain(tmp_path):
    path = tmp_path / "chain.graphml"
    write_graphml(path, [(i, {"k": i}) for i in range(VERTICES)], [(None, i, i + 1, {}) for i in range(VERTICES - 1)],
                  {"k": "long"})
    g = kw.Graph.from_graphml(str(path))
    g.set_limits(unlimited=True)
    return g


@pytest.fixture
def held_answers():
    kw._testing.hold_answer_at_check(HOLD_AT)
    yield lambda: kw._testing.hold_answer_at_check(HOLD_AT)
    kw._testing.hold_answer_at_check(0)


def assert_untouched(g):
    assert g.execute("g.v().count().next()") == VERTICES
    assert g.execute('g.v().has("seen").count().next()') == 0


@pytest.mark.parametrize("script", ANSWERS)
@pytest.mark.parametrize("mode", sorted(MODES))
def test_a_time_out_inside_the_answer_ends_the_call(chain, held_answers, mode, script):
    with pytest.raises(kw.KnotwardenError) as e:
        MODES[mode](chain, script, timeout=TIMEOUT_S)
    assert "evaluationTimeout of 2000 ms" in str(e.value), str(e.value)
    assert held_answers() == 1
    assert_untouched(chain)


@pytest.mark.parametrize("script", ANSWERS)
@pytest.mark.parametrize("mode", sorted(MODES))
def test_ctrl_c_inside_the_answer_ends_the_call(chain, held_answers, mode, script):
    # Sent once the run waits at its answer's check, not after a fixed
    # time: a loaded machine's run may not have reached it by then.
    timer = interrupt_when(lambda: kw._testing.answers_held() > 0)
    try:
        with pytest.raises(KeyboardInterrupt):
            MODES[mode](chain, script)
    finally:
        timer.cancel()
    assert held_answers() == 1
    assert_untouched(chain)
