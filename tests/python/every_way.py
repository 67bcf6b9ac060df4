"""A script run in every way a user runs one: `execute`, `execute` in a
unit (`atomic=True`), `query` where the script reads only, and `dry_run`."""

import pytest

import knotwarden as kw


def assert_value_every_way(script, params, expected):
    """The script gives `expected` on a fresh graph whichever way it runs."""
    g = kw.Graph()
    assert g.execute(script, dict(params)) == expected
    assert g.execute(script, dict(params), atomic=True) == expected
    assert g.query(script, dict(params)) == expected
    assert g.dry_run(script, dict(params)).result == expected


def runs(g):
    """The ways a script runs on `g`, each a function of the script's text
    that gives its value: `execute`, a unit, `query` and `dry_run`."""
    return (lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.query(s),
            lambda s: g.dry_run(s).result)


def failure_messages(g, script, query=False, error=kw.KnotwardenError):
    """The messages of the script's failure on `g` through `execute`, a unit,
    `query` (when asked) and `dry_run`, in that order: each must fail."""
    runs = [lambda: g.execute(script), lambda: g.execute(script, atomic=True)]
    if query:
        runs.append(lambda: g.query(script))
    runs.append(lambda: g.dry_run(script))
    messages = []
    for run in runs:
        with pytest.raises(error) as caught:
            run()
        messages.append(str(caught.value))
    return messages


def assert_fails_alike_every_way(script, text, max_operations):
    """The script fails under the operation limit with the same message
    every way (failure_messages), and the message holds `text`."""
    g = kw.Graph()
    g.set_limits(max_operations=max_operations)
    messages = failure_messages(g, script)
    assert all(m == messages[0] for m in messages)
    assert text in messages[0]


def assert_unit_takes_back_the_failure(g, script):
    """A write before the failing `script` goes with an atomic run and stays
    in a plain one."""
    count = "g.V().count().next()"
    before = g.execute(count)
    write = 'g.add_v("x").iterate(); '
    with pytest.raises(kw.KnotwardenError):
        g.execute(write + script, atomic=True)
    assert g.execute(count) == before
    with pytest.raises(kw.KnotwardenError):
        g.execute(write + script)
    assert g.execute(count) == before + 1


def write_some_way(rng, g, write):
    """Runs the writing script `write` on `g` plainly, in an atomic run that
    then fails (and so takes the write back), or as a dry run, drawn by
    `rng`: only the plain run keeps the write."""
    write_one_way(g, write, rng.choice(WRITE_WAYS))


WRITE_WAYS = ["plain", "atomic", "dry_run"]


def write_one_way(g, write, mode):
    """Runs `write` on `g` in the way `mode` (one of WRITE_WAYS) names, as
    write_some_way does."""
    if mode == "plain":
        g.execute(write)
    elif mode == "atomic":
        with pytest.raises(kw.KnotwardenError):
            g.execute(write + '; g.v().fail("stop").iterate();', atomic=True)
    else:
        g.dry_run(write)


def answer(run, script):
    """What `run(script)` gives: its value, or its error as a value (kind and
    text), so that failures compare as answers do."""
    try:
        return run(script)
    except Exception as e:  # an error answers as a value does
        return ("error", type(e).__name__, str(e))


def assert_as_one_traverser_at_a_time(g, shape, normalize=lambda value: value):
    """`g.<shape>` gives what the same traversal gives one traverser at a
    time (under a sack), with the optimizer off, and on one thread and four
    through `execute`, a unit and `dry_run`; `normalize` makes the answers
    comparable (a map's key order, say)."""
    expected = normalize(answer(g.execute, "g.with_sack(0)." + shape))
    assert normalize(answer(g.execute, 'g.with("optimizer.disabled", ["all"]).' + shape)) == expected
    for threads in (1, 4):
        script = f'g.with("traversal.threads", {threads}).' + shape
        for run in (g.execute, lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result):
            assert normalize(answer(run, script)) == expected, script
