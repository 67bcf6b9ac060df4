"""A step called on a traversal gives a new traversal and leaves its receiver
as it was, whatever holds the receiver: a variable, a constant, a captured
(shared) variable, a map entry, an array element, `this`, a function's
answer, or the answer of the step before it in the same chain (which a step
may build its own answer in). Chains of every length from a palette of
steps, each prefix also kept in a variable, answer alike taken whole or step
by step; in plain, atomic and dry runs, and with the mutation steps too."""

import itertools

import pytest

import knotwarden as kw
from every_way import ROADS as MODES


# (receiver, script using it as R after `SETUP`, expected answer). Each
# script calls a step on R, then reads R again: a step that took R's box
# over would leave the second read counting the step's answer (or nothing).
RECEIVERS = [
    ("variable", 'let R = g.v("1");', 'let n = R.out().count().next(); [n, R.count().next(), R.values("name").next()]',
     [3, 1, "marko"]),
    ("constant", 'const R = g.v("1");', '[R.out().count().next(), R.values("name").next()]', [3, "marko"]),
    ("captured", 'let R = g.v("1"); let f = || R.out().count().next();',
     '[f.call(), R.values("name").next(), f.call(), R.out().out().count().next()]', [3, "marko", 3, 2]),
    ("map entry", 'let m = #{t: g.v("1")};',
     '[m.t.out().count().next(), m.t.values("name").next(), m["t"].out().out().count().next()]', [3, "marko", 2]),
    ("array element", 'let a = [g.v("1")];', '[a[0].out().count().next(), a[0].values("name").next()]', [3, "marko"]),
    ("this", 'fn step_on() { this.out() } fn twice() { this.out().out() } let R = g.v("1");',
     '[R.step_on().count().next(), R.twice().count().next(), R.count().next()]', [3, 2, 1]),
    ("function answer", 'fn start(g) { g.v("1") }', '[start(g).out().out().count().next(), start(g).count().next()]',
     [2, 1]),
    ("chain answer", "", '[g.v("1").out().out().count().next(), g.v("1").out().has_label("person").count().next()]',
     [2, 2]),
    ("anonymous source", "",
     '[g.v().where(__.out().has_label("software")).count().next(), g.v().where(__.in_()).count().next(), '
     "__.inject(1).count().next()]",
     [3, 4, 1]),
    ("pointer argument", 'let R = g.v("1"); fn hop2(t) { t.out().out() }',
     '[hop2(R).count().next(), Fn("hop2").call(R).count().next(), R.count().next()]', [2, 2, 1]),
    # A step answers a fresh value: the user tag of its receiver stays
    # with the receiver.
    ("tagged answer", 'fn tagged() { this.tag = 7; this } let R = g.v("1").tagged();',
     '[R.tag, g.v("1").tagged().out().tag, R.out().tag, R.tag, g.v("1").tagged().out().count().next()]',
     [7, 0, 0, 7, 3]),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind,setup,script,expected", RECEIVERS, ids=[r[0] for r in RECEIVERS])
def test_a_step_leaves_its_receiver_as_it_was(mode, kind, setup, script, expected):
    g = kw.Graph.tinkerpop_modern()
    assert MODES[mode](g, setup + " " + script) == expected
    # Called again, from the thread's kept scope and plans.
    assert MODES[mode](g, setup + " " + script) == expected


# Steps that take a traversal and give one, each a different form: fixed
# rows, list rows with and without arguments, a predicate, a child
# traversal.
PALETTE = ['out()', 'in_("created")', 'has_label("person")', 'both()', 'dedup()',
           'has("age", P.gt(28))', 'where(__.out())', 'limit(3)']


def chains(max_len):
    for n in range(1, max_len + 1):
        yield from itertools.product(PALETTE, repeat=n)


def test_chains_answer_alike_whole_and_step_by_step():
    g = kw.Graph.tinkerpop_modern()
    for chain in chains(3):
        whole = "g.v()" + "".join("." + s for s in chain)
        # Every prefix in a variable; then the whole chain as one
        # expression; then every variable read again.
        lets = ["let t0 = g.v();"] + [f"let t{i + 1} = t{i}.{s};" for i, s in enumerate(chain)]
        reads = ", ".join(f"t{i}.count().next()" for i in range(len(chain) + 1))
        script = " ".join(lets) + f" let before = [{reads}]; let w = {whole}.count().next();" \
                 f" let after = [{reads}]; [before, w, after]"
        before, w, after = g.execute(script)
        assert before == after, chain
        assert w == before[-1], chain
        assert w == g.execute(whole + ".count().next()"), chain


@pytest.mark.parametrize("mode", MODES)
def test_mutation_chains_write_once_whatever_holds_the_receiver(mode):
    # A write step on a temporary: each write happens once, and a variable
    # holding the traversal before the write step still runs without it.
    g = kw.Graph.tinkerpop_modern()
    script = ('let t = g.v("1"); let w = t.property("visits", 1); '
              'let a = g.v("1").property("seen", 2).property("again", 3).values("seen").next(); '
              'let b = t.values("name").next(); '
              '[a, b, g.v("1").values("seen").count().next(), g.v("1").has("visits").count().next()]')
    assert MODES[mode](g, script) == [2, "marko", 1, 0]
