"""A large GraphSON file is scanned ahead of the reader on worker threads,
which also make each vertex's record (its labels and properties), and the
vertices go into the graph in runs. The graph and the import's warning must
be, element for element, those of the reader by itself (a file under the
scan ahead's floor) and of the adds made one by one as each line is read,
with and without a memory budget. Files are generated from their dimensions: edge
ids, vertex ids, labels, typed or plain values, line order and the writer;
each holds a mix of lines the workers finish and lines they leave to the
reader, and repeated vertices. A faulty line is swept through every place of
a small file: the error, or the warning, is the same on every road."""

import random
import warnings
import zlib

import pytest

import knotwarden as kw
from graph_file_shapes import STATE, graphson_edge_groups, graphson_person_lines

VERTICES = 2_500
EDGES = 12_000
BUDGET = 1 << 32



def edge_id(form, k):
    return {"absent": None, "decimal": str(k + 1), "e": f"e{k}", "long": f"urn:records:edge:{k:012d}"}[form]


def vertex_id(form, v):
    return str(v) if form == "numbers" else f"n{v}"


def number(typed, n, kind):
    if not typed:
        return str(n)
    return f'{{"@type":"g:{kind}","@value":{n}}}'


def vertex_fields(rng, v, labels, typed):
    """A vertex's label and properties: mostly what the workers finish, some
    lines they leave to the reader (an escape, a type the quick scan does not
    read), labels cut into several, none, or none at all."""
    shape = rng.randrange(12)
    fields = []
    if labels:
        label = {0: "a::b", 1: "", 2: "person::", 3: "p\\u0065rson"}.get(shape, "person" if shape % 2 else "place")
        fields.append(f'"label":"{label}"')
    props = {"age": number(typed, rng.randrange(90), "Int64")}
    if shape == 4:
        props["name"] = '"' + "n" * 40 + '"'
    elif shape == 5:
        props["ok"] = "true"
        props["none"] = "null"
    elif shape == 6:
        props["score"] = '{"@type":"g:Int32","@value":7}'
    elif shape == 7:
        props["score"] = number(typed, rng.random(), "Double")
    elif shape != 8:
        props["name"] = f'"v{rng.randrange(1000)}"'
    items = ",".join(f'"{k}":[{{"id":{{"@type":"g:Int64","@value":{v * 8 + i}}},"value":{val}}}]'
                     for i, (k, val) in enumerate(props.items()))
    fields.append(f'"properties":{{{items}}}')
    return fields


def edge_properties(typed, k):
    """An edge's properties object: mostly an only number (which waits
    without a map), some with more than one entry or a text, none, or a
    number under one of more keys than the waiting numbers keep apart."""
    weight = number(typed, (k % 97) / 8, "Double")
    if k % 13 == 0:
        return f'{{"weight":{weight},"note":"n{k % 5}"}}'
    if k % 17 == 0:
        return "{}"
    if k % 19 == 0:
        return f'{{"w{k % 80}":{number(typed, k % 50, "Int64")}}}'
    return f'{{"weight":{weight}}}'


def write(path, ids, vids, labels, typed, order, seed):
    rng = random.Random(seed)
    out = [[] for _ in range(VERTICES)]
    ins = [[] for _ in range(VERTICES)]
    for k in range(EDGES):
        s, d = rng.randrange(VERTICES), rng.randrange(VERTICES)
        # Now and then an end that no line names.
        d_text = vertex_id(vids, d) if k % 997 else "missing"
        label = "" if labels and k % 11 == 0 else ("knows" if k % 3 else "likes")
        if k % 89 == 0:
            label = f"rare{k % 7}"  # labels a region sees once
        i = edge_id(ids, k)
        id_member = "" if i is None else f'"id":"{i}",'
        w = f'"properties":{edge_properties(typed, k)}'
        out[s].append((label, f'{{{id_member}"inV":"{d_text}",{w}}}'))
        if k % 997:
            ins[d].append((label, f'{{{id_member}"outV":"{vertex_id(vids, s)}",{w}}}'))

    lines = []
    for v in range(VERTICES):
        fields = [f'"id":"{vertex_id(vids, v)}"'] + vertex_fields(rng, v, labels, typed)
        if out[v]:
            fields.append(f'"outE":{{{graphson_edge_groups(out[v])}}}')
        if ins[v]:
            fields.append(f'"inE":{{{graphson_edge_groups(ins[v])}}}')
        elif v % 5 == 3:
            fields.append('"inE":{}')  # an edge map with nothing in it
        lines.append("{" + ",".join(fields) + "}\n")
        if v % 301 == 7:
            # The same vertex again, later, with edges of its own (one of a
            # label no other line names): skipped and said.
            again = [f'"id":"{vertex_id(vids, v)}"'] + vertex_fields(rng, v, labels, typed)
            if v % 2:
                again.append(f'"outE":{{"only-again":[{{"inV":"{vertex_id(vids, 0)}"}}]}}')
            lines.append("{" + ",".join(again) + "}\n")
    if order == "shuffled":
        rng.shuffle(lines)
    path.write_text("".join(lines))


def loaded(load):
    """What a load gives: its error, or the graph and its warning."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            g = load()
        except kw.KnotwardenError as e:
            return ("error", str(e))
    said = [str(w.message) for w in seen if w.category is UserWarning]
    g.set_limits(unlimited=True)
    return ("ok", said, g.execute(STATE))


def in_a_script(path):
    """The import in an atomic unit and in a dry run: the state each gives
    (the dry run's graph left empty), or the error."""
    imported = f'g.import_graphson("{path}"); '
    atomic = kw.Graph()
    atomic.set_limits(unlimited=True)
    dry = kw.Graph()
    dry.set_limits(unlimited=True)
    try:
        atomic.execute(imported + "g.v().count().next()", atomic=True)
        in_unit = ("ok", atomic.execute(STATE))
    except kw.KnotwardenError as e:
        in_unit = ("error", str(e))
        assert atomic.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]
    try:
        dried = ("ok", dry.dry_run(imported + STATE).result)
    except kw.KnotwardenError as e:
        dried = ("error", str(e))
    assert dry.execute("[g.v().count().next(), g.e().count().next()]") == [0, 0]
    return in_unit, dried


# Every edge id form by labels, typing and order; the vertex id form and
# the writer turn through their values across them, each meeting both
# values of the dimension beside it (numbered vertices shuffled, typed
# keys from our export).
FORMS = [(ids, labels, typed, order) for ids in ("absent", "decimal", "e", "long") for labels in (True, False)
         for typed in (True, False) for order in ("sorted", "shuffled")]
CASES = [(ids, ("numbers", "texts")[(n ^ n >> 1) & 1], labels, typed, order, ("here", "export")[(n >> 1 ^ n >> 2) & 1])
         for n, (ids, labels, typed, order) in enumerate(FORMS)]


@pytest.mark.parametrize("ids,vids,labels,typed,order,writer", CASES)
def test_records_made_ahead_build_the_graph_of_the_reader_alone(tmp_path, each_when_read, ids, vids, labels, typed,
                                                                order, writer):
    seed = zlib.crc32(f"{ids} {vids} {labels} {typed} {order} {writer}".encode())
    path = tmp_path / "in.json"
    write(path, ids, vids, labels, typed, order, seed)
    if writer == "export":
        source, path = path, tmp_path / "export.json"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kw.Graph.from_graphson(str(source)).export_graphson(str(path))
    one_by_one = each_when_read(lambda: loaded(lambda: kw.Graph.from_graphson(str(path))))
    assert one_by_one[0] == "ok", one_by_one
    assert loaded(lambda: kw.Graph.from_graphson(str(path))) == one_by_one
    assert loaded(lambda: kw.Graph.from_graphson(str(path), memory_limit=BUDGET)) == one_by_one
    kw._testing.scan_ahead_sizes(path.stat().st_size // 4, 64 << 10)
    try:
        ahead = loaded(lambda: kw.Graph.from_graphson(str(path)))
        in_unit, dried = in_a_script(path)
    finally:
        kw._testing.scan_ahead_sizes()
    assert ahead == one_by_one
    assert in_unit == ("ok", one_by_one[2])
    assert dried == ("ok", one_by_one[2])


SMALL = 24
FAULTS = {
    # A line that is no JSON ends the import there.
    "malformed": '{"id":"bad","label":"x"\n',
    # A value of a type no reader knows is skipped and said.
    "unknown type": '{"id":"odd","properties":{"t":[{"id":1,"value":{"@type":"g:Nothing","@value":1}}]}}\n',
    # An edge to a vertex that no line names is skipped and said.
    "missing end": '{"id":"lone","outE":{"knows":[{"id":"z","inV":"nowhere"}]}}\n',
}


def small_lines():
    lines = []
    for v in range(SMALL):
        edges = ",".join(f'{{"id":"e{v}-{k}","inV":"{(v * 7 + k) % SMALL}"}}' for k in range(3))
        lines.append(f'{{"id":"{v}","label":"person","properties":{{"age":[{{"id":{v},"value":{v}}}]}},'
                     f'"outE":{{"knows":[{edges}]}}}}\n')
    return lines


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_a_faulty_line_anywhere_fails_or_is_said_as_one_by_one(tmp_path, each_when_read, fault):
    lines = small_lines()
    for at in range(len(lines) + 1):
        path = tmp_path / f"at{at}.json"
        path.write_text("".join(lines[:at] + [FAULTS[fault]] + lines[at:]))
        one_by_one = each_when_read(lambda: loaded(lambda: kw.Graph.from_graphson(str(path))))
        assert (one_by_one[0] == "error") == (fault == "malformed"), one_by_one
        kw._testing.scan_ahead_sizes(1, 64 << 10)
        try:
            ahead = loaded(lambda: kw.Graph.from_graphson(str(path)))
            assert loaded(lambda: kw.Graph.from_graphson(str(path), memory_limit=BUDGET)) == one_by_one, at
            in_unit, dried = in_a_script(path)
        finally:
            kw._testing.scan_ahead_sizes()
        assert ahead == one_by_one, at
        want = one_by_one if one_by_one[0] == "error" else ("ok", one_by_one[2])
        assert in_unit[0] == want[0] and dried[0] == want[0], at
        if want[0] == "ok":
            assert in_unit == want and dried == want, at


def test_ids_found_after_a_load_whose_first_lines_tell_too_many_vertices(tmp_path):
    """The first lines are short (no edges) and the rest long: the file's size
    tells several times the vertices there are, and the id index, given
    that room, is built again at the load's end. Every id is found through
    it afterwards, on each road in: a new graph, an import into a graph
    that has vertices already, in an atomic unit and in a dry run."""
    short, long_ = 1_500, 70_000
    lines = [f'{{"id":"s{v}","label":"short"}}\n' for v in range(short)]
    for v in range(long_):
        outs = ",".join(f'{{"inV":"t{(v * 7 + k) % long_}"}}' for k in range(3))
        lines.append(f'{{"id":"t{v}","label":"long","outE":{{"to":[{outs}]}}}}\n')
    path = tmp_path / "skewed.json"
    path.write_text("".join(lines))
    ids = [f"s{v}" for v in range(short)] + [f"t{v}" for v in range(long_)]
    found = "g.v([" + ",".join(f'"{i}"' for i in ids) + "]).id().to_list()"
    counts = "[g.v().count().next(), g.e().count().next()]"

    g = kw.Graph.from_graphson(str(path))
    g.set_limits(unlimited=True)
    assert g.execute(found) == ids
    assert g.execute(counts) == [short + long_, 3 * long_]
    assert sorted(g.execute('g.v("t5").out().id().to_list()')) == ["t35", "t36", "t37"]

    imported = f'g.import_graphson("{path}"); '
    into = kw.Graph()
    into.set_limits(unlimited=True)
    into.execute('g.add_v().property(T.id, "before").iterate()')
    into.execute(imported + "g.v().count().next()", atomic=True)
    assert into.execute('g.v("before").id().to_list()') == ["before"]
    assert into.execute(found) == ids
    assert into.execute(counts) == [short + long_ + 1, 3 * long_]
    dry = kw.Graph()
    dry.set_limits(unlimited=True)
    assert dry.dry_run(imported + found).result == ids
    assert dry.execute(counts) == [0, 0]


# Writes after a load: a vertex, edges to it and between loaded vertices (a
# member for each label the file has, one for a new label), an edge and a
# vertex dropped; then what they touched, as the state after them.
WRITES = ('g.add_v("person").property(T.id, "fresh").iterate(); '
          'g.add_e("knows").from(__.v("n3")).to(__.v("fresh")).property(T.id, "w1").property("weight", 0.5)'
          '.iterate(); '
          'g.add_e("likes").from(__.v("fresh")).to(__.v("n3")).property(T.id, "w2").iterate(); '
          'g.add_e("new").from(__.v("n7")).to(__.v("n7")).iterate(); '
          'g.v("n11").out_e().limit(1).drop().iterate(); g.v("n12").drop().iterate(); ')
AFTER = ('[g.v("n3").out_e().id().to_list(), g.v("n3").in_e().id().to_list(), g.v("n7").both_e().id().to_list(), '
         'g.v("n11").out_e().id().to_list(), g.v("fresh").both().id().to_list(), '
         'g.e().has_label("knows").id().to_list(), g.e().has_label("likes").id().to_list(), '
         'g.e().has_label("new").count().next(), g.v().count().next(), g.e().count().next()]')


@pytest.mark.parametrize("ids", ["long", "decimal", "absent"])
def test_a_graph_loaded_with_its_edges_settled_midway_reads_and_takes_writes_alike(tmp_path, small_scan_ahead,
                                                                                    each_when_read, ids):
    """A large file with both copies of each edge: the out-copies go in
    together and are put in place before the in-copies are checked on
    threads, and the load's end finds them in place already (and puts in
    the few edges only an in-copy names). The graph, and what writes make
    of it in a plain run, an atomic one and a dry run, are those of the
    load that adds each element as it is read."""
    vertices, edges = 1_200, 70_000
    rng = random.Random(zlib.crc32(ids.encode()))
    out = [[] for _ in range(vertices)]
    ins = [[] for _ in range(vertices)]
    for k in range(edges):
        s, d = rng.randrange(vertices), rng.randrange(vertices)
        label = "knows" if k % 4 else "likes"
        i = edge_id(ids, k)
        id_member = "" if i is None else f'"id":"{i}",'
        w = f'"properties":{{"weight":{{"@type":"g:Double","@value":{(k % 97) / 8}}}}}'
        # Now and then an edge only its in-copy names (its out-vertex's
        # line has no "outE" map): it goes in with the in-copies.
        if i is None or s % 50 != 9:
            out[s].append((label, f'{{{id_member}"inV":"n{d}",{w}}}'))
        ins[d].append((label, f'{{{id_member}"outV":"n{s}",{w}}}'))
    path = tmp_path / "both-copies.json"
    path.write_text(graphson_person_lines([f"n{v}" for v in range(vertices)], out, ins))

    def load_and_write(road):
        g = kw.Graph.from_graphson(str(path))
        g.set_limits(unlimited=True)
        loaded = g.execute(STATE)
        if road == "dry run":
            after = g.dry_run(WRITES + AFTER).result
            assert g.execute(STATE) == loaded
        else:
            after = g.execute(WRITES + AFTER, atomic=road == "atomic")
        return loaded, after, g.execute(STATE)

    want = each_when_read(lambda: load_and_write("plain"))
    # The writes did what they say on the road held to.
    assert want[1][4] == ["n3", "n3"] and want[1][7] == 1 and want[1][8] == vertices, want[1][4:]
    assert "w1" in want[1][0] and "w1" in want[1][5] and "w2" in want[1][6]
    for road in ("plain", "atomic", "dry run"):
        got = load_and_write(road)
        assert got[:2] == want[:2], road
        if road != "dry run":
            assert got[2] == want[2], road


# A schema under which an edge whose weight is a text is refused.
WEIGHED = {"mode": "open", "edges": {"knows": {"schema": {"type": "object", "properties": {"w": {"type": "integer"}}}}}}
CHUNKED_EDGES = 16_000
# The out-copies of that many go in together in chunks of 2,048: a chunk's
# first and last, their neighbours, the file's ends.
REFUSED_AT = [0, 1, 2_047, 2_048, 2_049, 6_143, 6_144, 10_000, CHUNKED_EDGES - 1]


def refused_outcome(load):
    try:
        load()
    except kw.KnotwardenError as e:
        return str(e)
    return "loaded"


@pytest.mark.parametrize("ids,vids", [("long", "texts"), ("e", "numbers"), ("decimal", "texts"), ("absent", "texts")])
def test_an_edge_refused_in_any_chunk_fails_the_load_as_one_by_one(tmp_path, each_when_read, ids, vids):
    """The out-copies of a large file go in together a chunk at a time, the
    threads filling the next chunk while the one before is placed: an edge
    the graph refuses (a text weight where the schema wants an integer), at
    a chunk's ends, in its middle and at the file's ends, fails the load
    with the error the adds one by one give, with and without a memory
    limit; the import in a script, plain, atomic and in a dry run, fails
    alike and leaves the graph empty."""
    vertices = 1_500
    rng = random.Random(zlib.crc32(f"{ids} {vids}".encode()))
    ends = [rng.randrange(vertices) for _ in range(CHUNKED_EDGES)]
    names = [vertex_id(vids, v) for v in range(vertices)]
    kw._testing.scan_ahead_sizes(1, 64 << 10)
    try:
        for bad in REFUSED_AT:
            out = [[] for _ in range(vertices)]
            for k in range(CHUNKED_EDGES):
                # Edges in reading order: vertex by vertex, one label.
                i = edge_id(ids, k)
                id_member = "" if i is None else f'"id":"{i}",'
                w = '"heavy"' if k == bad else str(k % 50)
                out[k * vertices // CHUNKED_EDGES].append(
                    ("knows", f'{{{id_member}"inV":"{names[ends[k]]}","properties":{{"w":{w}}}}}'))
            path = tmp_path / f"refused-{bad}.json"
            path.write_text(graphson_person_lines(names, out, [[] for _ in range(vertices)]))
            want = each_when_read(lambda: refused_outcome(lambda: kw.Graph.from_graphson(str(path), schema=WEIGHED)))
            assert "Type mismatch on edge 'knows.w'" in want, want
            assert refused_outcome(lambda: kw.Graph.from_graphson(str(path), schema=WEIGHED)) == want, bad
            assert refused_outcome(lambda: kw.Graph.from_graphson(str(path), schema=WEIGHED,
                                                                  memory_limit=BUDGET)) == want, bad
            imported = f'g.import_graphson("{path}")'

            def in_script(road):
                g = kw.Graph()
                g.set_schema(WEIGHED)
                if road == "dry run":
                    said = refused_outcome(lambda: g.dry_run(imported))
                else:
                    said = refused_outcome(lambda: g.execute(imported, atomic=road == "atomic"))
                return said, g.execute("[g.v().count().next(), g.e().count().next()]")

            for road in ("plain", "atomic", "dry run"):
                said, counts = in_script(road)
                assert counts == [0, 0] and said == each_when_read(lambda: in_script(road))[0], (bad, road)
                assert "Type mismatch on edge 'knows.w'" in said, said
            path.unlink()
    finally:
        kw._testing.scan_ahead_sizes()
