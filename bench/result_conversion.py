"""What a script's answer of many results costs on its way to Python, from
Python: each result step (value_map, element_map, values, project, id)
over every vertex, listed by the script (`.to_list()`, an engine array) and
returned as a traversal (run once the script has ended). The graph is
written by NetworkX (gnm_random_graph, directed, seed 7, a `name` text and
an `age` integer on every vertex) as GraphML and loaded with
`Graph.from_graphml`. For each shape it prints the best and median wall
time of the rounds. Given a GraphML file instead (its vertex count is
read from it), its vertices' `age` and labels stand for `age` and `name`
(bench/gen_fixtures.py's files have no `name`).

    KW_BUILD=build/release scripts/kw-python bench/result_conversion.py [vertices] [rounds] [graphml file]

Compare two builds by running it under each, pinned to one core
(`taskset -c <core>`), alternately.
"""

import os
import statistics
import sys
import tempfile
import time

import knotwarden as kw


def steps(text_read, text_by):
    """The result steps, with `text_read` the step reading each vertex's
    text and `text_by` the same as a `by` modulator's argument."""
    return ["value_map()", "value_map(true)", "element_map()", text_read,
            f'project("a", "n").by("age").by({text_by})', "id()"]


FORMS = [("listed", "g.v().{}.to_list()"), ("returned", "g.v().{}")]


def graph_file(vertices):
    import networkx as nx

    path = os.path.join(tempfile.gettempdir(), f"kw-result-conversion-{vertices}.graphml")
    if not os.path.exists(path):
        g = nx.gnm_random_graph(vertices, vertices, seed=7, directed=True)
        for i in g.nodes:
            g.nodes[i]["name"] = f"n{i}"
            g.nodes[i]["age"] = i % 90
        nx.write_graphml(g, path)
    return path


def main():
    vertices = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if len(sys.argv) > 3:
        g = kw.Graph.from_graphml(sys.argv[3])
        vertices = g.execute("g.v().count().next()")
        shapes = steps("label()", "T.label")
    else:
        g = kw.Graph.from_graphml(graph_file(vertices))
        shapes = steps('values("name")', '"name"')
    # A listed answer of every vertex is an engine array and map of that size.
    g.set_limits(max_array_size=10 * vertices, max_map_size=10 * vertices)
    print(f"{vertices} vertices, {rounds} rounds, load {os.getloadavg()[0]:.1f}")
    for step in shapes:
        for form, template in FORMS:
            script = template.format(step)
            times = []
            for _ in range(rounds):
                started = time.perf_counter()
                answer = g.execute(script)
                times.append(time.perf_counter() - started)
                assert len(answer) == vertices, script
            print(f"{form:>8}  {step:<45} best {min(times):.4f} s  median {statistics.median(times):.4f} s")


if __name__ == "__main__":
    main()
