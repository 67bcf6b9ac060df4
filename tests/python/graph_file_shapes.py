"""Pieces the tests of the graph file readers share: the state that holds
a loaded graph element for element, orders included, and the edge maps and
lines of a GraphSON file."""

# Every element's id, labels and properties, every edge's ends, and every
# vertex's out and in edges in the order the graph keeps them.
STATE = ("[g.v().id().to_list(), g.v().labels().to_list(), g.v().value_map().to_list(), "
         "g.e().id().to_list(), g.e().label().to_list(), g.e().value_map().to_list(), "
         "g.e().out_v().id().to_list(), g.e().in_v().id().to_list(), "
         "g.v().out_e().id().to_list(), g.v().in_e().id().to_list()]")


def graphson_edge_groups(items):
    """The members of an "outE" or "inE" map: (label, edge object text)
    pairs grouped by label, in the order each label first comes."""
    by = {}
    for label, text in items:
        by.setdefault(label, []).append(text)
    return ",".join(f'"{label}":[{",".join(t)}]' for label, t in by.items())


def graphson_person_lines(names, out, ins):
    """A line for each vertex named in `names`, labelled "person", with its
    "outE" and "inE" maps (out[v], ins[v]: (label, edge object text) pairs)
    where it has copies there."""
    lines = []
    for v, name in enumerate(names):
        line = f'{{"id":"{name}","label":"person"'
        if out[v]:
            line += f',"outE":{{{graphson_edge_groups(out[v])}}}'
        if ins[v]:
            line += f',"inE":{{{graphson_edge_groups(ins[v])}}}'
        lines.append(line + "}\n")
    return "".join(lines)
