"""Checkpoints merged from the newest snapshot and the WAL, from Python:
over random commit mixes (atomic scripts, dry runs, drops with incident
edges, schema and saved-query changes) they hold the graph as committed.
An encoding checkpoint, and a save, read the graph at one commit while
other threads commit."""

import random
import threading

from graph_dump import elements


def merge_dump(g):
    return elements(g), g.get_schema(), g.queries()


def merge_round(rng, g, round_no):
    """A few commits of random changes, the same for every graph given the same rng state."""
    scripts = []
    for _ in range(rng.randrange(1, 12)):
        a, b = "v%03d" % rng.randrange(60), "v%03d" % rng.randrange(60)
        op = rng.randrange(7)
        if op == 0:
            scripts.append(('g.add_v(l).property(T.id, a).property("n", n).iterate()',
                            {"l": rng.choice(["person", "place"]), "a": a, "n": rng.randrange(100)}))
        elif op == 1:
            scripts.append(('g.add_e(l).from(a).to(b).property("w", w).iterate()',
                            {"a": a, "b": b, "l": rng.choice(["knows", "likes"]), "w": rng.random()}))
        elif op == 2:
            scripts.append(('g.v(a).drop().iterate()', {"a": a}))
        elif op == 3:
            scripts.append(('g.v(a).property("n", n).iterate()', {"a": a, "n": "text %d" % rng.randrange(9)}))
        elif op == 4:
            scripts.append(('g.v(a).out_e().limit(1).property("w", w).iterate()', {"a": a, "w": rng.randrange(5)}))
        elif op == 5:
            scripts.append(('g.v(a).properties("n").drop().iterate()', {"a": a}))
        else:
            scripts.append(("query", "q%d" % rng.randrange(3)))
    # Ids must be new for add_v: the stores and the reference decide alike.
    for i, item in enumerate(scripts):
        if item[0] == "query":
            if i % 2:
                g.define_query({"name": item[1], "body": "fn %s() { %d }" % (item[1], round_no)})
            else:
                g.drop_query(item[1])
            continue
        script, params = item
        if script.startswith("g.add_v") and g.execute("g.v(a).count().next()", {"a": params["a"]}):
            continue
        if script.startswith("g.add_e") and not all(
                g.execute("g.v(a).count().next()", {"a": params[k]}) for k in ("a", "b")):
            continue
        g.execute(script, params, atomic=(i % 3 == 0))
    # A dry run changes nothing anywhere.
    g.dry_run('g.add_v("ghost").property(T.id, "ghost").iterate()')
    if round_no % 2:
        g.set_schema({"mode": "open"} if round_no % 4 == 1 else {})


def assert_reopens_as(kw, path, reference, store_graph):
    """The graph as the reference holds it, and the newest snapshot holds
    every commit: the reopen replays nothing."""
    expected = merge_dump(reference)
    assert merge_dump(store_graph) == expected
    with kw.Store.open(path) as again:
        assert again.open_report()["commits_replayed"] == 0
        assert merge_dump(again.graph) == expected
        assert again.verify() == {"ok": True, "problems": [], "notes": []}


def test_merged_checkpoints_hold_the_graph_as_it_was_committed(kw, tmp_path):
    path = str(tmp_path / "s")
    reference = kw.Graph()
    with kw.Store.create(path) as store:
        for round_no in range(8):
            merge_round(random.Random(round_no), store.graph, round_no)
            merge_round(random.Random(round_no), reference, round_no)
            listing = store.checkpoint()
            assert listing["vertex_count"] == reference.execute("g.v().count().next()")
            assert listing["edge_count"] == reference.execute("g.e().count().next()")
            assert store.verify()["ok"]
        graph = store.graph
    assert_reopens_as(kw, path, reference, graph)


def test_the_first_checkpoint_after_an_import_holds_the_whole_graph(kw, tmp_path):
    """An import into a new store leaves its empty first snapshot far behind:
    the checkpoint after it encodes the graph, later small ones merge; each
    holds the graph, and the reopen replays nothing."""
    n = 300
    graphml = tmp_path / "g.graphml"
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n'
             '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
             '<key id="d0" for="node" attr.name="age" attr.type="long"/>'
             '<key id="d1" for="edge" attr.name="weight" attr.type="double"/>'
             '<graph edgedefault="directed">']
    parts += ['<node id="%d"><data key="d0">%d</data></node>' % (i, 18 + i % 60) for i in range(n)]
    parts += ['<edge source="%d" target="%d"><data key="d1">%r</data></edge>' % (i, (i * 7 + 1) % n, i / 8)
              for i in range(n)]
    parts.append("</graph></graphml>")
    graphml.write_text("".join(parts))
    reference = kw.Graph.from_graphml(str(graphml))
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        store.graph.import_graphml(str(graphml))
        listing = store.checkpoint()
        assert (listing["vertex_count"], listing["edge_count"]) == (n, n)
        for round_no in range(3):
            merge_round(random.Random(100 + round_no), store.graph, round_no)
            merge_round(random.Random(100 + round_no), reference, round_no)
            store.checkpoint()
            assert store.verify()["ok"]
        graph = store.graph
    assert_reopens_as(kw, path, reference, graph)


def write_graphml(path, n, m, rng):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n'
             '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">'
             '<key id="d0" for="node" attr.name="age" attr.type="long"/>'
             '<key id="d1" for="edge" attr.name="weight" attr.type="double"/>'
             '<graph edgedefault="directed">']
    parts += ['<node id="%d"><data key="d0">%d</data></node>' % (i, rng.randrange(90)) for i in range(n)]
    parts += ['<edge source="%d" target="%d"><data key="d1">%r</data></edge>'
              % (rng.randrange(n), rng.randrange(n), rng.randrange(1000) / 8) for _ in range(m)]
    parts.append("</graph></graphml>")
    path.write_text("".join(parts))


def concurrent_commit(rng, n, k):
    """One write that always commits: a new vertex, and a change to what the
    import made (a drop with its edges, a property on either kind, a new
    edge), as a script and its parameters."""
    a = str(rng.randrange(n))
    change = rng.choice([
        'g.v(a).drop().iterate()',
        'g.v(a).property("age", x).iterate()',
        'g.v(a).out_e().limit(1).property("weight", x).iterate()',
        'g.v(a).out_e().limit(1).property("note", "n").iterate()',
        'g.v(a).in_e().limit(1).drop().iterate()',
        'g.add_e("link").from(__.v(t)).to(__.v(b)).property("weight", x).iterate()',
    ])
    # The new vertices are never dropped: an edge to one always lands.
    return ('g.add_v("t").property(T.id, t).iterate(); ' + change,
            {"t": "t%d" % k, "a": a, "b": "t%d" % max(k - 1, 0), "x": rng.randrange(100)})


def _commit_all(g, scripts):
    """The scripts committed one by one, every other one atomic, with a
    dry run between every ten."""
    for i, (script, params) in enumerate(scripts):
        g.execute(script, params, atomic=(i % 2 == 0))
        if i % 10 == 0:
            g.dry_run('g.v(a).drop().iterate()', {"a": params["a"]})


class _Commits:
    """What `_commit_all` commits, one commit at a time. An atomic script is
    one commit; a plain one commits statement by statement, and a statement
    that changes nothing (a drop of what is gone, a property on no edge)
    takes no commit number. So the calls are replayed on a journaled graph,
    whose marks tell how many commits each made."""

    def __init__(self, kw, graphml, scripts, journal):
        self.kw, self.graphml = kw, graphml
        self.calls = []
        for i, (script, params) in enumerate(scripts):
            if i % 2 == 0:
                self.calls.append((script, params, True))
            else:
                self.calls += [(statement, params, False) for statement in script.split("; ")]
        g = kw.Graph.from_graphml(str(graphml))
        g.start_journal(str(journal))
        start = g.mark("start")["commit_seq"]
        self.made = []  # commits made by the calls up to and including each
        for j, (statement, params, atomic) in enumerate(self.calls):
            g.execute(statement, params, atomic=atomic)
            self.made.append(g.mark("c%d" % j)["commit_seq"] - start)
        self.total = self.made[-1]

    def graph_after(self, commits, listing):
        """The imported graph with the first `commits` commits made, whose
        counts a snapshot's `listing` must give, and the calls still to come."""
        done = sum(1 for made in self.made if made <= commits)
        reference = self.kw.Graph.from_graphml(str(self.graphml))
        for statement, params, atomic in self.calls[:done]:
            reference.execute(statement, params, atomic=atomic)
        assert (listing["vertex_count"], listing["edge_count"]) == (
            reference.execute("g.v().count().next()"), reference.execute("g.e().count().next()"))
        return reference, self.calls[done:]


def test_a_plain_script_commits_each_statement_that_changes_something(kw, tmp_path):
    """The commit numbers the concurrent tests below count on: an atomic
    script is one commit, a plain one a commit per statement that changes the
    graph, a dry run none."""
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        g = store.graph
        seq = lambda name: store.mark(name)["commit_seq"]
        calls = [
            (lambda: g.execute('g.add_v("t").iterate(); g.add_v("t").iterate()', atomic=True), 1),
            (lambda: g.execute('g.add_v("t").iterate(); g.add_v("t").iterate()'), 2),
            (lambda: g.execute('g.add_v("t").property(T.id, "x").iterate(); g.v("x").drop().iterate()'), 2),
            (lambda: g.execute('g.add_v("t").iterate(); g.v("x").drop().iterate()'), 1),
            (lambda: g.execute('g.v("x").out_e().limit(1).property("w", 1).iterate(); g.add_v("t").iterate()'), 1),
            (lambda: g.execute('g.v("x").drop().iterate(); g.v("x").drop().iterate()', atomic=True), 0),
            (lambda: g.dry_run('g.add_v("t").iterate()'), 0),
        ]
        for i, (call, commits) in enumerate(calls):
            before = seq("before-%d" % i)
            call()
            assert seq("after-%d" % i) - before == commits, i


def test_commits_from_threads_during_an_encoding_checkpoint_land_on_either_side_of_it(kw, tmp_path):
    """The first checkpoint after an import encodes the graph (by this call
    or by the store's own thread) while another thread commits writes that
    touch what is being encoded (plain, atomic, between dry runs). The snapshot holds the graph as of its own commit
    number, a fork at that commit replays nothing over it, and the reopened
    store holds every acknowledged commit."""
    n, m, writes = 3000, 12000, 150
    rng = random.Random(84)
    graphml = tmp_path / "g.graphml"
    write_graphml(graphml, n, m, rng)
    scripts = [concurrent_commit(rng, n, k) for k in range(writes)]
    commits = _Commits(kw, graphml, scripts, tmp_path / "reference.wal")
    path = str(tmp_path / "s")
    with kw.Store.create(path) as store:
        g = store.graph
        g.import_graphml(str(graphml))
        imported_at = store.mark("imported")["commit_seq"]

        committer = threading.Thread(target=_commit_all, args=(g, scripts))
        committer.start()
        listing = store.checkpoint()
        committer.join()
        at = listing["commit_seq"]
        assert imported_at <= at <= imported_at + commits.total
        reference, later = commits.graph_after(at - imported_at, listing)
        store.fork(str(tmp_path / "f"), commit_seq=at)
        with kw.Store.open(str(tmp_path / "f")) as fork:
            assert fork.open_report()["commits_replayed"] == 0
            assert merge_dump(fork.graph) == merge_dump(reference)
        for statement, params, atomic in later:
            reference.execute(statement, params, atomic=atomic)
        assert merge_dump(g) == merge_dump(reference)
    with kw.Store.open(path) as again:
        assert merge_dump(again.graph) == merge_dump(reference)
        assert again.verify()["ok"]


def test_commits_from_a_thread_during_a_save_land_after_the_saved_commit(kw, tmp_path):
    """graph.save of a shared graph reads it as it stood at one commit while
    another thread commits writes over what is being saved (plain, atomic,
    between dry runs): the file loads as the graph at the commit the save
    reports, and the graph holds every write."""
    n, m, writes = 3000, 12000, 150
    rng = random.Random(85)
    graphml = tmp_path / "g.graphml"
    write_graphml(graphml, n, m, rng)
    scripts = [concurrent_commit(rng, n, k) for k in range(writes)]
    commits = _Commits(kw, graphml, scripts, tmp_path / "reference.wal")
    g = kw.Graph.from_graphml(str(graphml))
    loaded_at = g.save(str(tmp_path / "before.kpack"))["commit_seq"]

    committer = threading.Thread(target=_commit_all, args=(g, scripts))
    committer.start()
    saved = g.save(str(tmp_path / "during.kpack"))
    committer.join()
    at = saved["commit_seq"]
    assert loaded_at <= at <= loaded_at + commits.total
    reference, later = commits.graph_after(at - loaded_at, saved)
    assert merge_dump(kw.Graph.load(str(tmp_path / "during.kpack"))) == merge_dump(reference)
    for statement, params, atomic in later:
        reference.execute(statement, params, atomic=atomic)
    assert merge_dump(g) == merge_dump(reference)
