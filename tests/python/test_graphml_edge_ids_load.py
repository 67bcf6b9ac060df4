"""GraphML edges with ids of their own wait and go into the graph in runs,
their ids checked by the id index's insert: the graph, its orders and the
first error are those of adds made as each edge is read. The reader's road
that adds each as it is read is the yardstick here, file by file, for loads
with and without a memory budget (whose runs end where it measures) and for
a script's import in an atomic unit and a dry run."""

import random
import zlib

import pytest

import knotwarden as kw

# Enough edges for the graph to place a run on several threads, and a file
# large enough for the reader's scan ahead (the fixture lowers its floor).
EDGES = 70_000
VERTICES = 6_000
BUDGET = 1 << 32


def edge_id(form, k):
    if form == "e":
        return f"e{k}"
    if form == "decimal":
        return str(10 + k)
    if form == "long":
        return f"urn:bench:edge:{k:012d}"
    # Some edges without an id among edges with text ids.
    return None if k % 3 == 0 else f"x{k}"


def write(path, vertex_ids, form, fault, seed):
    """A file of VERTICES vertices and EDGES edges whose ids are spelt as
    `form`, with `fault` put in at a place drawn from `seed`."""
    rng = random.Random(seed)
    vid = (lambda i: f"n{i}") if vertex_ids == "text" else str
    order = list(range(VERTICES))
    if vertex_ids == "shuffled numbers":
        # Listed out of order, large numbers before the count reaches
        # them, and a few numbers far past any count among them.
        rng.shuffle(order)
        vid = lambda i: str(900_000_000 + i) if i % 97 == 0 else str(i)
    at = rng.randrange(EDGES // 4, EDGES - 10)
    ids = [edge_id(form, k) for k in range(EDGES)]
    ends = [(rng.randrange(VERTICES), rng.randrange(VERTICES)) for _ in range(EDGES)]
    weights = [f"{rng.random():.6f}" for _ in range(EDGES)]
    labels = ["knows" if k % 5 else "likes" for k in range(EDGES)]
    if fault == "labels near each other":
        # Labels of every length to 20, and for each its spellings one
        # byte off at the first, middle and last place, drawn in any order.
        near = [base[:i] + "z" + base[i + 1:] for base in ("abcdefghijklmnopqrst"[:n] for n in range(1, 21))
                for i in sorted({0, len(base) // 2, len(base) - 1})]
        near += ["abcdefghijklmnopqrst"[:n] for n in range(1, 21)]
        labels = [rng.choice(near) for _ in range(EDGES)]
    missing = None
    refused = None  # the vertex id the refusal names, where the case says
    if fault == "repeat" or fault == "repeat then missing end" or fault == "repeat then bad value":
        ids[at] = ids[rng.randrange(at)] or ids[1]
    if fault == "repeat in the next edge":
        ids[at + 1] = ids[at] or ids[at - 1]
    if fault == "pair key":
        # A number an earlier edge holds between other ends: a key among
        # the edges of its pair, the edge takes a drawn id.
        ids[at] = "10"
    if fault == "pair key between the same ends":
        ids[at] = "10"
        ends[at] = ends[0]
    if fault in ("repeat then missing end", "missing end then repeat"):
        missing = at + 3 if fault == "repeat then missing end" else at - 3
        ends[missing] = (ends[missing][0], VERTICES + 5)
        if fault == "missing end then repeat":
            ids[at] = ids[rng.randrange(at - 10)] or ids[1]
    if fault.startswith("missing ends"):
        # Two edges in a row with an end no vertex has, one with an id and
        # one without (which, bare, waits in the other list): the first
        # in the file is the one refused.
        first = at - at % 3 + (1 if fault == "missing ends, an id's first" else 3)
        for k in (first, first + 2 if first % 3 == 1 else first + 1):
            ends[k] = (ends[k][0], VERTICES + 5 + k)
        refused = vid(VERTICES + 5 + first)
    if fault == "repeat then bad value":
        weights[at + 2] = "heavy"
    # An edge whose only property is a number under a key too long for
    # the graph's compact columns: the run cannot be placed together.
    long_key_at = at if fault == "long number key" else None
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
             '<key id="lv" for="node" attr.name="labelV" attr.type="string"/>\n'
             '<key id="age" for="node" attr.name="age" attr.type="long"/>\n'
             '<key id="le" for="edge" attr.name="labelE" attr.type="string"/>\n'
             '<key id="w" for="edge" attr.name="weight" attr.type="double"/>\n'
             '<key id="s" for="edge" attr.name="note" attr.type="string"/>\n'
             '<key id="lw" for="edge" attr.name="a weight under a name longer than a short text" attr.type="double"/>\n'
             '<graph id="G" edgedefault="directed">\n']
    parts += [f'<node id="{vid(i)}"><data key="lv">person</data><data key="age">{i % 90}</data></node>\n'
              for i in order]
    for k in range(EDGES):
        id_attr = "" if ids[k] is None else f' id="{ids[k]}"'
        s, d = ends[k]
        note = f'<data key="s">n{k}</data>' if k % 11 == 0 and k != long_key_at else ""
        key = "lw" if k == long_key_at else "w"
        # Edges without an id among edges with ids are bare: a weight alone.
        label = "" if form == "mixed" and ids[k] is None else f'<data key="le">{labels[k]}</data>'
        parts.append(f'<edge{id_attr} source="{vid(s)}" target="{vid(d)}">{label}'
                     f'<data key="{key}">{weights[k]}</data>{note}</edge>\n')
    parts.append("</graph></graphml>\n")
    path.write_text("".join(parts))
    return refused


STATE = ("[g.v().id().to_list(), g.e().id().to_list(), g.e().label().to_list(), "
         "g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), g.e().value_map().to_list(), "
         "g.v().out_e().id().to_list(), g.v().in_e().id().to_list()]")


def outcome(load):
    try:
        g = load()
    except kw.KnotwardenError as e:
        return ("error", str(e))
    g.set_limits(unlimited=True)
    return ("ok", g.execute(STATE))


CASES = [
    (vertex_ids, form, fault)
    for vertex_ids, form in [("numbers", "e"), ("text", "e"), ("numbers", "decimal"), ("text", "long"),
                             ("numbers", "mixed"), ("shuffled numbers", "e"), ("shuffled numbers", "mixed")]
    for fault in ["none", "repeat", "repeat in the next edge", "repeat then missing end", "missing end then repeat",
                  "repeat then bad value", "long number key"]
] + [("numbers", "decimal", "pair key"), ("text", "decimal", "pair key between the same ends"),
      ("text", "e", "labels near each other"), ("numbers", "mixed", "labels near each other")] + [
    (vertex_ids, "mixed", fault)
    for vertex_ids in ("numbers", "text", "shuffled numbers")
    for fault in ("missing ends, an id's first", "missing ends, a bare edge's first")
]


@pytest.mark.parametrize("vertex_ids,form,fault", CASES)
def test_edges_with_ids_load_as_each_added_when_read(tmp_path, small_scan_ahead, each_when_read, vertex_ids, form,
                                                     fault):
    path = tmp_path / "in.graphml"
    refused = write(path, vertex_ids, form, fault, seed=zlib.crc32(f"{vertex_ids} {form} {fault}".encode()))
    want = each_when_read(lambda: outcome(lambda: kw.Graph.from_graphml(str(path), memory_limit=BUDGET)))
    # A decimal id repeated between other ends is a pair's key.
    keys = form == "decimal" and fault in ("repeat", "repeat in the next edge")
    loads = keys or fault in ("none", "pair key", "long number key", "labels near each other")
    assert (want[0] == "ok") == loads, want
    if refused:
        assert f"ID '{refused}'" in want[1], want
    assert outcome(lambda: kw.Graph.from_graphml(str(path))) == want
    assert outcome(lambda: kw.Graph.from_graphml(str(path), memory_limit=BUDGET)) == want

    imported = f'g.import_graphml("{path}"); '
    atomic = kw.Graph()
    atomic.set_limits(unlimited=True)
    if want[0] == "ok":
        atomic.execute(imported + "g.v().count().next()", atomic=True)
        assert ("ok", atomic.execute(STATE)) == want
    else:
        with pytest.raises(kw.KnotwardenError) as raised:
            atomic.execute(imported + "g.v().count().next()", atomic=True)
        assert want[1] in str(raised.value)
        assert atomic.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]

    dry = kw.Graph()
    dry.set_limits(unlimited=True)
    if want[0] == "ok":
        assert dry.dry_run(imported + "g.e().id().to_list()").result == want[1][1]
    else:
        with pytest.raises(kw.KnotwardenError) as raised:
            dry.dry_run(imported + "g.e().count().next()")
        assert want[1] in str(raised.value)
    assert dry.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]


def write_graphml_over_budget(path, form):
    """2,000 vertices and 200,000 edges with ids spelt as `form`: the
    budget stops among the edges."""
    vertices, edges = 2_000, 200_000
    ids = ["" if edge_id(form, k) is None else f' id="{edge_id(form, k)}"' for k in range(edges)]
    path.write_text('<graphml><key id="w" for="edge" attr.name="w" attr.type="double"/><graph edgedefault="directed">'
                    + "".join(f'<node id="{i}"/>' for i in range(vertices))
                    + "".join(f'<edge{ids[k]} source="{k % vertices}" target="{k * 7 % vertices}">'
                              f'<data key="w">{k}.5</data></edge>' for k in range(edges))
                    + "</graph></graphml>")


def write_graphson_over_budget(path, form):
    """60,000 vertices with a property each, every third with an edge
    (ids spelt as `form`) out: the budget stops among the vertices."""
    vertices = 60_000
    lines = []
    for v in range(vertices):
        line = f'{{"id":"{v}","label":"person","properties":{{"name":[{{"id":{v},"value":"p{v}"}}]}}'
        if v % 3 == 0:
            id_member = "" if edge_id(form, v) is None else f'"id":"{edge_id(form, v)}",'
            line += f',"outE":{{"knows":[{{{id_member}"inV":"{v * 7 % vertices}"}}]}}'
        lines.append(line + "}\n")
    path.write_text("".join(lines))


@pytest.mark.parametrize("fmt,form", [("graphml", "e"), ("graphml", "decimal"), ("graphml", "mixed"),
                                      ("graphson", "e"), ("graphson", "mixed")])
def test_a_budget_stops_the_runs_where_it_would_stop_each_add(tmp_path, small_scan_ahead, each_when_read, fmt, form):
    # A file whose graph is several times the limit: every road stops as
    # the graph passes it, not at the end of a run or of the file, inside
    # an atomic unit and a dry run too.
    limit = 4 << 20
    # A measure falls after a table's doubling at most: in the GraphML
    # files, the edge table's at 32,768 records, which moves it to 65,536
    # in whole mapped 2 MiB pages (4 MiB in place of 1.75 MiB), beside what
    # that measure's adds take. In the mixed GraphML file every third edge
    # has no id and waits to the end, the first of its blocks doubling as it
    # fills; its 16,384th edge is read beside the 32,768th edge with an id,
    # so the same measure falls after that block's doubling too (16,384
    # more waiting edges of 40 bytes), even on the road that adds each edge
    # as it is read. Counted from the thread's allocations, both are the
    # import's own memory: the bound allows for the two there.
    over = (3 << 20) + (16_384 * 40 if (fmt, form) == ("graphml", "mixed") else 0)
    path = tmp_path / f"big.{fmt}"
    {"graphml": write_graphml_over_budget, "graphson": write_graphson_over_budget}[fmt](path, form)
    imported = f'g.import_{fmt}("{path}"); g.e().count().next()'
    reads = {
        f"from_{fmt}": lambda: getattr(kw.Graph, f"from_{fmt}")(str(path), memory_limit=limit),
        "atomic script": lambda: kw.Graph(memory_limit=limit).execute(imported, atomic=True),
        "dry run": lambda: kw.Graph(memory_limit=limit).dry_run(imported),
    }
    label = {"graphml": "GraphML", "graphson": "GraphSON"}[fmt]
    for name, read in reads.items():
        for road in ("each when read", "runs"):
            with pytest.raises(kw.KnotwardenError, match=f"exceeded by the {label} import") as raised:
                each_when_read(read) if road == "each when read" else read()
            reached = int(str(raised.value).split("reached ")[1].split(")")[0])
            assert limit < reached <= limit + over, (name, road, reached)
