"""Starts narrowed by labels (`v().has_label(...)`, `e().has_label(...)`,
which the optimizer folds into the start): the elements in table order,
each once, as the scan with the filter after it gives them, whether the
labels hold most of the table or a few of its elements, after removals and
slots taken again, through every way to run a script."""

import itertools
import random

import knotwarden as kw

from every_way import runs


def build(rng):
    """Labels of every share of the table (A about half, B a tenth, R one
    vertex and one edge), then removals and adds that take the freed slots, so that a
    label's members stand in an order other than the table's."""
    g = kw.Graph()
    def label():
        r = rng.random()
        return "B" if r < 0.1 else "A" if r < 0.6 else "C"
    for i in range(700):
        g.execute('g.add_v(l).property(T.id, i).iterate()', {"l": label(), "i": f"v{i}"})
    g.execute('g.add_v("R").property(T.id, "r0").iterate()')
    for j in range(900):
        g.execute('g.add_e(l).from(__.v(s)).to(__.v(d)).property(T.id, j).iterate()',
                  {"l": label().lower(), "s": f"v{rng.randrange(700)}", "d": f"v{rng.randrange(700)}", "j": f"e{j}"})
    for i in rng.sample(range(700), 120):
        g.execute('g.v(i).drop().iterate()', {"i": f"v{i}"})
    for i in range(60):
        g.execute('g.add_v(l).property(T.id, i).iterate()', {"l": label(), "i": f"w{i}"})
    g.execute('g.add_e("r").from(__.v("r0")).to(__.v("w0")).property(T.id, "er").iterate()')
    return g


LABELS = ['"A"', '"B"', '"R"', '"none"', '"A", "B"', '"B", "R", "B"', '"R", "none"']
ENDS = ['.id().fold()', '.count()', '.limit(5).id().fold()', '.out().id().fold()', '.in_e().count()']
EDGE_ENDS = ['.id().fold()', '.count()', '.range(3, 9).id().fold()', '.in_v().id().fold()']


def test_label_starts_answer_as_the_filtered_scan():
    g = build(random.Random(1057))
    scripts = [f"v().has_label({ls}){end}" for ls, end in itertools.product(LABELS, ENDS)]
    scripts += [f"e().has_label({ls.lower()}){end}" for ls, end in itertools.product(LABELS, EDGE_ENDS)]
    for chain in scripts:
        want = g.execute(f'g.with("optimizer.disabled", ["all"]).{chain}.to_list()')
        for run in runs(g):
            assert run(f"g.{chain}.to_list()") == want, chain
