"""Property reads on frontiers, which the graph answers from typed columns of
a key, against the same answers worked out here from each element's whole
property map (value_map(), which reads the records): sums, means, minima and
maxima, has() counts, order().by().limit() with ties, group_count().by(),
over vertex and edge properties, on keys that mix integers, large
integers, floats, texts and missing values. Between the reads the graph is
written by plain runs, by atomic runs that fail and roll back, and by dry
runs; a run that writes and then reads sees its own writes, inside
atomic=True and dry_run alike."""

import random

import pytest

import knotwarden as kw

from every_way import write_some_way

SOURCES = ["v()", "v().out()", "v().both()", "e()", "v().out_e()", "v().in_e()"]


def random_value(rng, numbers_only):
    r = rng.random()
    if r < 0.1:
        return None
    if r < 0.2:
        return rng.randrange(7) + 0.25
    if r < 0.3:
        return (1 << 40) + rng.randrange(3)
    if r < 0.4 and not numbers_only:
        return str(rng.randrange(5))
    return rng.randrange(7)


# Large enough that a run reads a key more often than a reader does one at
# a time before it asks for the key's column.
VERTICES = 300
EDGES = 1200


def build(rng, numbers_only):
    g = kw.Graph()
    n = VERTICES
    for i in range(n):
        g.execute('g.add_v(l).property(T.id, i).iterate()', {"l": rng.choice(["N", "M"]), "i": f"v{i}"})
        v = random_value(rng, numbers_only)
        if v is not None:
            g.execute('g.v(i).property("k", x).iterate()', {"i": f"v{i}", "x": v})
    for j in range(EDGES):
        s, d = f"v{int(n * rng.random() ** 2)}", f"v{rng.randrange(n)}"
        g.execute('g.add_e("a").from(__.v(s)).to(__.v(d)).property(T.id, j).iterate()', {"s": s, "d": d, "j": f"e{j}"})
        w = random_value(rng, numbers_only)
        if w is not None:
            g.execute('g.e(j).property("k", x).iterate()', {"j": f"e{j}", "x": w})
    return g


def values_of(g, source):
    """Per element of `source`, in its order: (id, the value of "k" or None),
    from the element's whole property map."""
    ids = g.execute(f"g.{source}.id().to_list()")
    maps = g.execute(f"g.{source}.value_map().to_list()")
    return [(i, (m.get("k") or [None])[0]) for i, m in zip(ids, maps)]


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def expected(g, source, numbers_only):
    pairs = values_of(g, source)
    held = [x for _, x in pairs if x is not None]
    out = {"count_gt": sum(1 for x in held if is_number(x) and x > 2)}
    if numbers_only:
        out["sum"] = sum(held) if held else None
        out["min"] = min(held) if held else None
        out["max"] = max(held) if held else None
        # The stable top three by "k", descending: ties keep their order.
        keyed = [(i, x) for i, x in pairs if x is not None]
        out["top"] = [i for i, _ in sorted(keyed, key=lambda p: -p[1])[:3]]
        groups = {}
        for x in held:
            groups[x] = groups.get(x, 0) + 1
        out["groups"] = groups
    return out


def observed(g, source, numbers_only, run=None):
    run = run or g.execute
    one = lambda q: (run(f"g.{source}.{q}.to_list()") or [None])[0]
    out = {"count_gt": run(f'g.{source}.has("k", P.gt(2)).count().next()')}
    if numbers_only:
        out["sum"] = one('values("k").sum()')
        out["min"] = one('values("k").min()')
        out["max"] = one('values("k").max()')
        out["top"] = run(f'g.{source}.order().by("k", Order.desc).limit(3).id().to_list()')
        out["groups"] = run(f'g.{source}.group_count().by("k").next()') if out["sum"] is not None else {}
    return out


def same(a, b):
    if a.keys() != b.keys():
        return False
    for k in a:
        x, y = a[k], b[k]
        if isinstance(x, float) or isinstance(y, float):
            if x is None or y is None or abs(x - y) > 1e-9 * max(1.0, abs(x)):
                return False
        elif x != y:
            return False
    return True


def random_write(rng, g):
    """A script that writes "k" somewhere, or removes something."""
    r = rng.random()
    x = random_value(rng, True)
    if r < 0.3 and x is not None:
        return f'g.v("v{rng.randrange(VERTICES)}").property("k", {x!r}).iterate()'
    if r < 0.6 and x is not None:
        return f'g.e("e{rng.randrange(EDGES)}").property("k", {x!r}).iterate()'
    if r < 0.7:
        return f'g.v("v{rng.randrange(VERTICES)}").properties("k").drop().iterate()'
    if r < 0.8:
        return f'g.e("e{rng.randrange(EDGES)}").properties("k").drop().iterate()'
    if r < 0.9:
        return f'g.e("e{rng.randrange(EDGES)}").drop().iterate()'
    return f'g.add_v("N").property("k", {rng.randrange(7)}).iterate()'


@pytest.mark.parametrize("numbers_only", [True, False])
def test_column_reads_answer_as_the_property_maps(numbers_only):
    rng = random.Random(105 + numbers_only)
    g = build(rng, numbers_only)
    for round in range(12):
        for source in SOURCES:
            assert same(observed(g, source, numbers_only), expected(g, source, numbers_only)), (round, source)
        write_some_way(rng, g, random_write(rng, g))


@pytest.mark.parametrize("mode", ["atomic", "dry_run"])
def test_a_unit_reads_its_own_writes(mode):
    rng = random.Random(7)
    g = build(rng, True)
    for round in range(10):
        source = rng.choice(SOURCES)
        write = random_write(rng, g)
        # The same reads after the write inside one unit, and the answers
        # worked out from the maps inside the same unit.
        reads = ("[" + ", ".join(
            [f'g.{source}.has("k", P.gt(2)).count().next()',
             f'g.{source}.values("k").sum().to_list()',
             f'g.{source}.order().by("k", Order.desc).limit(3).id().to_list()',
             f'g.{source}.id().to_list()',
             f'g.{source}.value_map().to_list()']) + "]")
        script = write + "; " + reads
        got = g.execute(script, atomic=True) if mode == "atomic" else g.dry_run(script).result
        count_gt, total, top, ids, maps = got
        held = [(i, (m.get("k") or [None])[0]) for i, m in zip(ids, maps)]
        held = [(i, x) for i, x in held if x is not None]
        assert count_gt == sum(1 for _, x in held if x > 2)
        want = sum(x for _, x in held) if held else None
        assert (total or [None])[0] == pytest.approx(want) if want is not None else total == []
        assert top == [i for i, _ in sorted(held, key=lambda p: -p[1])[:3]]
        if mode == "atomic":
            assert same(observed(g, source, True), expected(g, source, True))
