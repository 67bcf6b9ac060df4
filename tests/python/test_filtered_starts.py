"""First answers from a start and the filters right after it: v(), e() and
their label starts (labels of a good share of the table, of a few elements,
of none), then property and label filters that keep some elements, none or
all, then a move, a value or a path, then a limit, a range or next(). Each
shape answers as the same script run one traverser at a time (under a
sack) and with the optimizer off, on one thread and several, through every
way a script runs, on a graph whose freed slots were taken again and whose
ages mix integers, floats, strings and absent values."""

import itertools
import random

import pytest

import knotwarden as kw

from every_way import runs, seeded_graphml, skewed_ends

VERTEX_STARTS = ['v()', 'v().has_label("A")', 'v().has_label("B")', 'v().has_label("R")', 'v().has_label("A", "R")']
VERTEX_FILTERS = [
    '',
    '.has("age", P.lt(25))',
    '.has("age", P.lt(25)).has("age", P.gt(40))',
    '.has("age", P.gt(30)).has_label("A")',
    '.has("age")',
    '.has("age", P.gte(20.5)).has("age", P.neq(44))',
    '.has_label("C").has("age", P.lte(60))',
]
VERTEX_STEPS = ['', '.out()', '.both()', '.out_e()', '.in_e().out_v()', '.values("age")', '.id()', '.out().path()']
EDGE_STARTS = ['e()', 'e().has_label("a")', 'e().has_label("r")']
EDGE_FILTERS = [
    '',
    '.has("weight", P.lt(0.5))',
    '.has("weight", P.lt(0.2)).has("weight", P.gt(0.7))',
    '.has_label("b").has("weight", P.gt(0.3))',
    '.has("weight")',
]
EDGE_STEPS = ['', '.in_v()', '.values("weight")', '.out_v().out()', '.id()', '.in_v().path()']
ENDS = ['.limit(1).to_list()', '.limit(7).to_list()', '.range(2, 6).to_list()', '.next()']


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    rng = random.Random(1910)
    path = tmp_path_factory.mktemp("filtered") / "mixed.graphml"
    vertices = 500

    def label():
        r = rng.random()
        return "B" if r < 0.1 else "A" if r < 0.6 else "C"

    seeded_graphml(path, rng, vertices, 2500, vertex_id=lambda i: f"v{i}",
                   vertex_keys={"age": ("long", lambda rng, i: 18 + rng.randrange(60) if rng.random() < 0.9 else None),
                                "labelV": ("string", lambda rng, i: "R" if i == 250 else label())},
                   edge_keys={"weight": ("double", lambda rng, k: round(rng.random(), 6) if rng.random() < 0.9 else None),
                              "labelE": ("string", lambda rng, k: "r" if k == 1200 else label().lower())},
                   ends=skewed_ends(2))
    g = kw.Graph.from_graphml(str(path))
    # Freed slots taken again, and ages of other kinds.
    for i in rng.sample(range(vertices), 60):
        g.execute("g.v(i).drop().iterate()", {"i": f"v{i}"})
    for i in range(40):
        g.execute("g.add_v(l).property(T.id, i).property(\"age\", a).iterate()",
                  {"l": label(), "i": f"w{i}", "a": rng.choice([19.5, 33.25, 70, 41, "old"])})
    for k in range(40):
        g.execute("g.add_e(l).from(__.v(s)).to(__.v(d)).property(\"weight\", x).iterate()",
                  {"l": label().lower(), "s": f"w{k}", "d": f"w{(k * 7) % 40}", "x": rng.choice([0.1, 0.6, 3, "heavy"])})
    g.execute('g.v().has("age", P.gt(70)).limit(5).property("age", 22.5).iterate()')
    return g


def outcome(run, script):
    try:
        return ("value", run(script))
    except kw.KnotwardenError as e:  # the error class and text are compared
        return ("error", type(e).__name__, str(e))


def unplanned(result):
    """The outcome without the lines that show the optimized plan, which a
    run with the optimizer off does not show."""
    if result[0] != "error":
        return result
    lines = result[2].split("\n")
    kept = [line for k, line in enumerate(lines)
            if not line.startswith("  plan:") and not (k > 0 and lines[k - 1].startswith("  plan:"))]
    return result[:2] + ("\n".join(kept),)


def shapes(starts, filters, steps):
    return [s + f + m + end for s, f, m, end in itertools.product(starts, filters, steps, ENDS)]


@pytest.mark.parametrize("start", VERTEX_STARTS + EDGE_STARTS)
def test_filtered_starts_answer_as_one_traverser_at_a_time(mixed, start):
    if start.startswith("v"):
        chains = shapes([start], VERTEX_FILTERS, VERTEX_STEPS)
    else:
        chains = shapes([start], EDGE_FILTERS, EDGE_STEPS)
    answered = 0
    for chain in chains:
        want = outcome(mixed.execute, "g.with_sack(0)." + chain)
        answered += want[0] == "value"
        assert outcome(mixed.execute, 'g.with("optimizer.disabled", ["all"]).' + chain) == want, chain
        for threads in (1, 4):
            assert outcome(mixed.execute, f'g.with("traversal.threads", {threads}).' + chain) == want, chain
        for run in runs(mixed):
            assert outcome(run, "g." + chain) == want, chain
    assert answered > len(chains) // 2


TERMINALS = ['.count().next()', '.values("age").sum().next()', '.values("age").mean().next()',
             '.values("age").min().next()', '.values("age").max().next()', '.group_count().by("age").next()',
             '.values("age").group_count().next()', '.order().by("age", Order.desc).limit(5).id().to_list()',
             '.order().by("age").range(3, 9).values("age").to_list()', '.dedup().count().next()']


@pytest.mark.parametrize("start", VERTEX_STARTS + EDGE_STARTS)
def test_filters_after_a_start_into_a_terminal_answer_as_one_traverser_at_a_time(mixed, start):
    # Terminals right after the filters, or after a move. The ages (and weights) hold a string here and there: the sums and
    # means fail as one traverser at a time fails.
    if start.startswith("v"):
        # A move after the filters, or none.
        chains = [start + f + m + end
                  for f, m, end in itertools.product(VERTEX_FILTERS, ['', '.out()', '.in_e().out_v()', '.both()'],
                                                     TERMINALS)]
    else:
        chains = [start + f + end.replace('"age"', '"weight"')
                  for f, end in itertools.product(EDGE_FILTERS, TERMINALS)]
    for chain in chains:
        want = outcome(mixed.execute, "g.with_sack(0)." + chain)
        assert outcome(mixed.execute, 'g.with("optimizer.disabled", ["all"]).' + chain) == unplanned(want), chain
        for threads in (1, 4):
            assert outcome(mixed.execute, f'g.with("traversal.threads", {threads}).' + chain) == want, chain
        for run in runs(mixed):
            assert outcome(run, "g." + chain) == want, chain
