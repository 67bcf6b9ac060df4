"""A tour of the knotwarden module: the sample graph, a traversal with a
parameter, a write, a dry run, and errors shown as a user sees it.

Run it with `make run`, or from your own Python with the module on the path
(see README.md).
"""

import knotwarden


def show(title, run):
    print(f"-- {title}")
    try:
        print(run())
    except knotwarden.KnotwardenError as e:
        print(f"{type(e).__name__}: {e}")
        if e.help:
            print(f"help: {e.help}")
    print()


def main():
    graph = knotwarden.Graph.tinkerpop_modern()
    print("classes:", ", ".join(knotwarden.__all__))
    print("read-only policy:", knotwarden.AccessPolicy.read_only())
    print()

    show("the people of the modern graph",
         lambda: graph.execute('g.v().has_label("person").values("name").to_list()'))
    show("a traversal with a parameter",
         lambda: graph.execute('g.v(x).out("knows").values("name").to_list()', {"x": "1"}))
    show("a write commits with its terminal",
         lambda: graph.execute('g.add_v("person").property("name", who).iterate(); '
                               'g.v().has_label("person").count().next()', {"who": "ada"}))
    show("a dry run hands back its changes and leaves the graph as it was",
         lambda: graph.dry_run('g.v().has("name", "ada").drop().iterate()').changes["mutations"])
    show("how many vertices",
         lambda: graph.execute("g.v().count().next()"))
    show("a read-only policy refuses the write",
         lambda: graph.execute('g.add_v("person").iterate()', policy=knotwarden.AccessPolicy.read_only()))
    show("a parameter the module cannot pass",
         lambda: graph.execute("g.v(x).next()", {"x": ["1", "2"]}))
    show("a script that never ends stops at its limit",
         lambda: graph.execute("loop {}"))


if __name__ == "__main__":
    main()
