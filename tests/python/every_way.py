"""A script run in every way a user runs one: `execute`, `execute` in a
unit (`atomic=True`), `query` where the script reads only, and `dry_run`;
on one thread and several, with the optimizer on and off. And the graphs
such runs are compared on: GraphML files drawn from a seed and the
dimensions of their shape (how many vertices and edges, how the ends lean,
loops, parallel edges, keys and the share of elements without one)."""

import random
from contextlib import contextmanager

import pytest

import knotwarden as kw

# The ways a script runs from Python, each a function of the graph, the
# script, its parameters and the call's other options (`timeout`, `policy`)
# that gives the script's value. A test takes those it needs with
# run_ways(); `query` only where the script reads only.
RUN_WAYS = {
    "plain": lambda g, script, params=None, **options: g.execute(script, params, **options),
    "atomic": lambda g, script, params=None, **options: g.execute(script, params, atomic=True, **options),
    "query": lambda g, script, params=None, **options: g.query(script, params, **options),
    "dry_run": lambda g, script, params=None, **options: g.dry_run(script, params, **options).result,
}


def run_ways(*names):
    """The rows of RUN_WAYS named (all of them, in the table's order, when
    none is), as a table of their own for pytest to take its ids from."""
    return {name: RUN_WAYS[name] for name in names or RUN_WAYS}


# The three ways a script that writes runs: plainly, in a unit, and as a dry
# run whose writes are dropped.
ROADS = run_ways("plain", "atomic", "dry_run")

# The sources that must not change a traversal's answer: one traverser at a
# time (a sack turns the walkers off), every rule of the optimizer off, and
# the traversal's work on one thread and on four.
ONE_AT_A_TIME = "g.with_sack(0)."
UNOPTIMIZED = 'g.with("optimizer.disabled", ["all"]).'
ON_THREADS = {threads: f'g.with("traversal.threads", {threads}).' for threads in (1, 4)}


def assert_value_every_way(script, params, expected):
    """The script gives `expected` on a fresh graph whichever way it runs."""
    g = kw.Graph()
    for run in RUN_WAYS.values():
        assert run(g, script, dict(params)) == expected


def runs(g, *names):
    """The ways a script runs on `g` (those of RUN_WAYS named, all of them
    when none is), each a function of the script's text that gives its
    value: `execute`, a unit, `query` and `dry_run`."""
    return tuple(lambda s, run=run: run(g, s) for run in run_ways(*names).values())


def calls(g, script, *names):
    """The script on `g` ready to run each way (those of RUN_WAYS named,
    all of them when none is): functions of nothing that give its value."""
    return tuple(lambda run=run: run(g, script) for run in run_ways(*names).values())


def failure_messages(g, script, query=False, error=kw.KnotwardenError):
    """The messages of the script's failure on `g` through `execute`, a unit,
    `query` (when asked) and `dry_run`, in that order: each must fail."""
    messages = []
    for way, run in RUN_WAYS.items():
        if way == "query" and not query:
            continue
        with pytest.raises(error) as caught:
            run(g, script)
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
    comparable (a map's key order, say). Gives that answer."""
    expected = normalize(answer(g.execute, ONE_AT_A_TIME + shape))
    assert normalize(answer(g.execute, UNOPTIMIZED + shape)) == expected
    for source in ON_THREADS.values():
        script = source + shape
        for run in ROADS.values():
            assert normalize(answer(lambda s: run(g, s), script)) == expected, script
    return expected


def entries(value):
    """A map as its entries in order, within lists and maps too, so that
    the order of its keys counts where answers compare."""
    if isinstance(value, dict):
        return [(k, entries(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [entries(v) for v in value]
    return value


@contextmanager
def edges_per_thread(edges):
    """The work a traversal thread takes lowered to `edges`, so that a
    small graph takes the roads of a large one on several threads; the
    module's own figure again afterwards."""
    kw._testing.edges_per_thread(edges)
    try:
        yield
    finally:
        kw._testing.edges_per_thread()


def write_graphml(path, vertices, edges, vertex_keys=None, edge_keys=None):
    """Writes a directed GraphML file: `vertex_keys` and `edge_keys` map
    each key's name to its type (attr.type), in the order the elements
    hold them; `vertices` gives (id, {key: value}) and `edges` (id or None,
    source, target, {key: value}) in file order. A value None is left out,
    and so is an id None; floats are written to the last bit."""
    def text(value):
        return str(value).replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")

    def data(values):
        return "".join(f'<data key="{k}">{v!r}</data>' if isinstance(v, float) else f'<data key="{k}">{text(v)}</data>'
                       for k, v in values.items() if v is not None)

    with open(path, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n')
        for kind, keys in (("node", vertex_keys), ("edge", edge_keys)):
            for name, kind_of_value in (keys or {}).items():
                out.write(f'  <key id="{name}" for="{kind}" attr.name="{name}" attr.type="{kind_of_value}"/>\n')
        out.write('  <graph id="G" edgedefault="directed">\n')
        for vid, values in vertices:
            out.write(f'    <node id="{text(vid)}">{data(values)}</node>\n')
        for eid, source, target, values in edges:
            named = "" if eid is None else f' id="{text(eid)}"'
            out.write(f'    <edge{named} source="{text(source)}" target="{text(target)}">{data(values)}</edge>\n')
        out.write("  </graph>\n</graphml>\n")


def hubbed_graphml(path):
    """Writes the hubbed graph: 8,000 vertices with an "age" each, the first
    reaching 6,000 others once each and every other vertex 12 drawn edges
    out, in shuffled file order. Gives back the edges (source, target) in
    file order and the ages by vertex."""
    rng = random.Random(1105)
    n = 8000
    edges = [(0, d) for d in range(1, 6001)] + [(s, rng.randrange(n)) for s in range(1, n) for _ in range(12)]
    rng.shuffle(edges)
    ages = [rng.randrange(80) for _ in range(n)]
    write_graphml(path, [(i, {"age": a}) for i, a in enumerate(ages)], [(None, s, d, {}) for s, d in edges],
                  vertex_keys={"age": "long"})
    return edges, ages


def uniform_ends(rng, n, k):
    """Both ends of an edge drawn evenly from the `n` vertices."""
    return rng.randrange(n), rng.randrange(n)


def skewed_ends(power, loops=0.0):
    """Ends whose sources lean to the first vertices (a uniform draw to
    `power`: a few hubs of many out-edges, many vertices of none) and whose
    targets are even, a share `loops` of the edges a self-loop."""
    def ends(rng, n, k):
        source = int(n * rng.random() ** power)
        return source, (source if loops and rng.random() < loops else rng.randrange(n))
    return ends


def seeded_graphml(path, seed, vertices, edges, *, vertex_keys=None, edge_keys=None, ends=uniform_ends,
                   parallel=0.0, vertex_id=str, edge_id=None):
    """Writes a GraphML file of `vertices` vertices and `edges` edges drawn
    from `seed`, and gives the ends of the edges it wrote, in file order,
    as (source, target) vertex numbers.

    `vertex_keys` maps a key's name to (type, value(rng, i)) for vertex i,
    `edge_keys` to (type, value(rng, k)) for the k-th edge drawn; a value
    None leaves the element without the key, and a function None declares
    the key and gives it to no element. `ends(rng, n, k)` draws the k-th
    edge's ends; a share `parallel` of them is written twice (each copy
    draws its own values). `vertex_id(i)` names the vertices and
    `edge_id(k, copy)`, when given, the edges. The draws go in that order,
    the vertices' values first, so that a graph is the same for its seed
    and dimensions; a `seed` that is a random.Random goes on drawing from
    where the caller left it, and the caller from where the graph did."""
    rng = seed if isinstance(seed, random.Random) else random.Random(seed)
    vertex_keys, edge_keys = vertex_keys or {}, edge_keys or {}

    def values(keys, *at):
        return {name: (None if value is None else value(rng, *at)) for name, (_, value) in keys.items()}

    rows = [(vertex_id(i), values(vertex_keys, i)) for i in range(vertices)]
    written = []

    # Drawn as they are written: a graph of a million edges holds no record
    # of each beside its line.
    def edge_rows():
        for k in range(edges):
            source, target = ends(rng, vertices, k)
            for copy in range(2 if parallel and rng.random() < parallel else 1):
                written.append((source, target))
                yield (None if edge_id is None else edge_id(k, copy), vertex_id(source), vertex_id(target),
                       values(edge_keys, k))

    write_graphml(path, rows, edge_rows(), {name: kind for name, (kind, _) in vertex_keys.items()},
                  {name: kind for name, (kind, _) in edge_keys.items()})
    return written


def seeded_graph(path, seed, vertices, edges, **shape):
    """The graph of seeded_graphml(path, seed, vertices, edges, **shape),
    loaded from the file it writes."""
    seeded_graphml(path, seed, vertices, edges, **shape)
    return kw.Graph.from_graphml(str(path))


def skewed_graph_with_a_reborn_vertex(path, seed, vertices, edges, edge_keys, reborn_edges):
    """A seeded graph of skewed degrees, self-loops and parallel edges:
    vertex labels "m" and "p" and an integer `age`, edge labels "a" and "b"
    with `edge_keys` beside them (as seeded_graphml takes them). Its vertex
    "12" is then removed and a later vertex "reborn" takes the slot, with an
    "a" edge to "0" and a "b" self-loop; `reborn_edges` gives the two edges'
    `.property(...)` steps, as text."""
    g = seeded_graph(path, seed, vertices, edges,
                     vertex_keys={"labelV": ("string", lambda rng, i: "m" if i % 3 == 0 else "p"),
                                  "age": ("int", lambda rng, i: i % 70)},
                     edge_keys={"labelE": ("string", lambda rng, k: "a" if k % 2 else "b"), **edge_keys},
                     ends=skewed_ends(3, loops=0.05), parallel=0.05, edge_id=lambda k, copy: f"e{k}-{copy}")
    to_zero, to_itself = reborn_edges
    g.execute('g.v("12").drop().iterate(); g.add_v("p").property(T.id, "reborn").property("age", 3).iterate();'
              f'g.add_e("a").from(__.v("reborn")).to(__.v("0")){to_zero}.iterate();'
              f'g.add_e("b").from(__.v("reborn")).to(__.v("reborn")){to_itself}.iterate()')
    return g


def smallest_passing(passes, high):
    """The smallest limit in [1, high] that `passes` (which must pass at
    `high` and, from wherever it first passes, above)."""
    low = 1
    assert passes(high)
    while low < high:
        mid = (low + high) // 2
        if passes(mid):
            high = mid
        else:
            low = mid + 1
    return low
