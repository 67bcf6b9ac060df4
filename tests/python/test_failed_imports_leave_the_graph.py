"""A GraphML import that fails, or the unit around it rolled back, leaves the
graph exactly as it was: whatever the file had put in goes, and what the
script dropped or changed before the import comes back where it was (its
label's members and its ends' edges in their old order). The fault is put
at every element of a small file in turn, and the file is also cut short
at every element."""

import re

import pytest

import knotwarden as kw

# A graph with edges (the import adds each edge with an id as it reads it)
# and one with vertices only (the edges with ids wait in runs).
BASES = {
    "with edges": (
        'g.add_v("person").property(T.id, "a").property("age", 1).as("a")'
        '.add_v("person").property(T.id, "b").as("b")'
        '.add_v("only").property(T.id, "c").property("tag", "x").as("c")'
        '.add_v("person").property(T.id, "d").as("d")'
        '.add_e("knows").from("a").to("b").property(T.id, "k1").property("w", 0.5)'
        '.add_e("likes").from("b").to("c").property(T.id, "k2")'
        '.add_e("knows").from("c").to("a").property(T.id, "k3")'
        '.add_e("knows").from("a").to("d").property(T.id, "k4").iterate()'),
    "vertices only": ('g.add_v("person").property(T.id, "a").add_v("person").property(T.id, "b")'
                      '.add_v("only").property(T.id, "c").add_v("person").property(T.id, "d").iterate()'),
}
# What the script changes before its import: vertices with edges dropped
# (one the only member of its label, one amid its label's members), an edge
# dropped, a property written.
CHANGES = {
    "with edges": ('g.e("k4").drop().iterate(); g.v("c").drop().iterate(); g.v("b").drop().iterate(); '
                   'g.v("a").property("age", 9).iterate(); '),
    "vertices only": 'g.v("c").drop().iterate(); g.v("b").drop().iterate(); g.v("a").property("age", 9).iterate(); ',
}
STATE = ("[g.v().id().to_list(), g.v().label().to_list(), g.v().value_map().to_list(), g.e().id().to_list(), "
         "g.e().label().to_list(), g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), "
         "g.e().value_map().to_list(), g.v().out_e().id().to_list(), g.v().in_e().id().to_list(), "
         "g.v().has_label(\"person\").id().to_list(), g.v().has_label(\"only\").id().to_list(), "
         "g.e().has_label(\"knows\").id().to_list()]")

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n'
        '<key id="lv" for="node" attr.name="labelV" attr.type="string"/>\n'
        '<key id="n" for="node" attr.name="n" attr.type="long"/>\n'
        '<key id="le" for="edge" attr.name="labelE" attr.type="string"/>\n'
        '<key id="w" for="edge" attr.name="w" attr.type="double"/>\n<graph edgedefault="directed">\n')


def elements():
    nodes = [f'<node id="v{i}"><data key="lv">{"person" if i % 2 else "only"}</data><data key="n">{i}</data></node>\n'
             for i in range(5)]
    # Ends among the file's vertices and the graph's own ("a").
    ends = [("v0", "v1"), ("v1", "a"), ("a", "v2"), ("v3", "v3"), ("v4", "v0"), ("v2", "v4")]
    edges = [f'<edge id="f{k}" source="{s}" target="{t}"><data key="le">knows</data><data key="w">{k}.5</data></edge>\n'
             for k, (s, t) in enumerate(ends)]
    return nodes + edges


FAULTS = {
    # The graph's own vertex id; a file's earlier edge id.
    "repeated vertex id": lambda el: re.sub(r'^<node id="v\d+"', '<node id="a"', el),
    "repeated edge id": lambda el: re.sub(r'^<edge id="f[1-9]\d*"', '<edge id="f0"', el),
    "missing end": lambda el: el.replace('target="', 'target="nobody', 1),
    "bad value": lambda el: el.replace('<data key="n">', '<data key="n">x').replace('<data key="w">', '<data key="w">x'),
}


def files():
    """(name, text) of every fault at every element, and of the file cut
    short inside every element."""
    els = elements()
    for name, fault in FAULTS.items():
        for at, el in enumerate(els):
            changed = fault(el)
            if changed == el:
                continue
            yield f"{name} at {at}", HEAD + "".join(els[:at]) + changed + "".join(els[at + 1:]) + "</graph></graphml>\n"
    for at, el in enumerate(els):
        yield f"cut at {at}", HEAD + "".join(els[:at]) + el[:len(el) // 2]


@pytest.mark.parametrize("base", list(BASES))
def test_a_failed_import_leaves_the_graph_as_it_was(tmp_path, base):
    path = tmp_path / "in.graphml"
    script = CHANGES[base] + f'g.import_graphml("{path}"); g.v().count().next()'
    for name, text in files():
        path.write_text(text)
        g = kw.Graph()
        g.set_limits(unlimited=True)
        g.execute(BASES[base])
        before = g.execute(STATE)
        with pytest.raises(kw.KnotwardenError):
            g.import_graphml(str(path))
        assert g.execute(STATE) == before, (name, "import_graphml")
        for way, run in {"atomic script": lambda: g.execute(script, atomic=True),
                         "dry run": lambda: g.dry_run(script)}.items():
            with pytest.raises(kw.KnotwardenError):
                run()
            assert g.execute(STATE) == before, (name, way)
        # The script's changes alone, in a dry run, go too.
        fine = CHANGES[base] + "g.v().count().next()"
        g.dry_run(fine)
        assert g.execute(STATE) == before, (name, "dry run of the changes alone")
