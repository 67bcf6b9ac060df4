"""Work a script does through its traversals counts against its operation
limit: a loop of few operations whose every turn runs a traversal (one
that fails and is caught, say) ends at the operation limit, in every mode."""

import threading

import pytest

# Each turn is a handful of operations around one traversal: the turns'
# own operations stay well under the limit (a few dozen each), so the loop
# meets it only through what its traversals count.
TRAVERSAL_TURNS = [
    'try { g.v("absent").next(); } catch { }',
    'try { g.v().values("name").is(TextP.regex("(")).to_list(); } catch { }',
    # The dialect's refusal of a closure where a child traversal goes.
    'try { g.v().map(|v| 1).iterate(); } catch { }',
    'g.v().out().out().path().to_list();',
    'g.add_v("x").property("p", 1).iterate(); g.v().has_label("x").drop().iterate();',
]
TURNS = 20_000
OPERATION_LIMIT = 1_000_000


def run(g, mode, script):
    if mode == "dry_run":
        return g.dry_run(script)
    return g.execute(script, atomic=mode == "atomic")


@pytest.mark.parametrize("body", TRAVERSAL_TURNS)
@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
def test_a_loop_of_traversals_meets_the_operation_limit(kw, mode, body):
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(max_operations=OPERATION_LIMIT)
    with pytest.raises(kw.KnotwardenError, match="max_operations"):
        run(g, mode, f"for i in 0..{TURNS} {{ {body} }}")
    if mode != "plain":
        assert g.execute("g.v().count().next()") == 6


def test_many_small_traversals_still_run(kw):
    # Ten thousand lookups stay well inside the default limits.
    g = kw.Graph.tinkerpop_modern()
    assert g.execute('let n = 0; for i in 0..10000 { n += g.v("1").count().next(); } n') == 10000


MIB = 1 << 20


# A few MiB of text whose tree takes far more than the budget's room.
LONG_SCRIPT = "let a = 0; " + "a += 1; " * 400_000 + "a"


@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
def test_compiling_a_script_counts_against_the_memory_budget(kw, mode):
    g = kw.Graph.tinkerpop_modern(memory_limit=8 * MIB)
    with pytest.raises(kw.KnotwardenError, match="memory.limit"):
        run(g, mode, LONG_SCRIPT)


def test_the_script_the_budget_refuses_runs_without_it(kw):
    assert kw.Graph.tinkerpop_modern().execute(LONG_SCRIPT) == 400_000


def test_a_math_equation_past_its_length_limit_is_refused(kw):
    # Its program would take some fifty times the text, built at once.
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.KnotwardenError, match="longer than 65536 bytes"):
        g.execute('g.inject(1).math(e).next()', {"e": "1" + "+1" * 40_000})
    assert g.execute('g.inject(1).math(e).next()', {"e": "1" + "+1" * 30_000}) == 30_001


@pytest.mark.parametrize("mode", ["atomic", "dry_run"])
def test_a_write_of_large_properties_meets_the_memory_budget(kw, mode):
    # One MiB a vertex, without end: the unit meets the 16 MiB budget and
    # nothing of it stays.
    g = kw.Graph.tinkerpop_modern(memory_limit=16 * MIB)
    script = """let s = "x"; s.pad(1048576, 'x');
                loop { g.add_v("big").property("p", s + "y").iterate(); }"""
    with pytest.raises(kw.KnotwardenError, match="memory.limit"):
        run(g, mode, script)
    assert g.execute('g.v().has_label("big").count().next()') == 0
    assert g.execute('g.add_v("after").iterate(); g.v().count().next()', atomic=True) == 7


# 14,268 paths, each a map key of its own: thousands of blocks in one run.
PATH_WALK = "g.v().repeat(__.both()).times(9).group_count().by(__.path()).next().len()"


@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
@pytest.mark.parametrize("inside", ["{}", "let walk = || {{ {} }}; walk.call()", "let n = 0; for i in 0..2 {{ n += {}; }} n"])
def test_a_traversal_stopped_mid_run_names_the_operation_limit_its_script_set(kw, mode, inside):
    # Stopped inside the run (the step it stood at fails) or charged after
    # it, a script that meets its limit through a traversal is told the
    # limit, as when it meets it through its own operations.
    g = kw.Graph.tinkerpop_modern()
    g.set_limits(max_operations=2_000)
    with pytest.raises(kw.KnotwardenError) as e:
        run(g, mode, inside.format(PATH_WALK))
    assert "execution failed" in str(e.value)
    assert "Resource limit 'script.max_operations' exceeded (limit 2000)" in str(e.value)
    assert g.execute("g.v().count().next()") == 6


@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
def test_the_operation_limit_stops_a_traversal_mid_run_on_each_thread_by_its_own_work(kw, mode):
    # The run checks its script's allowance against the counts of its own
    # thread. Threads at once, half under a limit their one traversal
    # passes long before it ends, half with room: each ends as its own
    # limit says, every time, whatever the others do meanwhile. The strict
    # ones end inside the traversal (the step it stood at fails), not once
    # its answer is charged: its bytes count while it runs as after it.
    # The threads start together, and those with room walk on until every
    # strict thread has made its five tries, so that each try runs beside
    # their work (a whole walk costs about five strict tries).
    import threading

    walk = PATH_WALK
    outcomes = {}
    threads_n = 6
    start = threading.Barrier(threads_n)
    strict_left = [threads_n // 2]
    strict_done = threading.Event()
    lock = threading.Lock()

    def attempt(g, limit):
        try:
            answer = run(g, mode, walk)
            return answer.result if mode == "dry_run" else answer
        except kw.KnotwardenError as e:
            return f"'script.max_operations' exceeded (limit {limit})" in str(e) and "execution failed" in str(e)

    def worker(n):
        strict = n % 2 == 0
        try:
            g = kw.Graph.tinkerpop_modern()
            # Each strict thread's limit of its own, which its stop names.
            limit = 2_000 + n if strict else 1_000_000_000
            g.set_limits(max_operations=limit)
            start.wait()
            if strict:
                seen = [attempt(g, limit) for _ in range(5)]
            else:
                seen = [attempt(g, limit)]
                while not strict_done.is_set():
                    seen.append(attempt(g, limit))
            outcomes[n] = (strict, seen)
        except BaseException:
            start.abort()  # the others must not wait for this one
            raise
        finally:
            if strict:
                with lock:
                    strict_left[0] -= 1
                    if strict_left[0] == 0:
                        strict_done.set()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(outcomes) == threads_n
    answers = {v for strict, seen in outcomes.values() if not strict for v in seen}
    assert answers == {14268}
    for strict, seen in outcomes.values():
        if strict:
            assert seen == [True] * 5


# About 8 MiB held by the run alone, nothing written to the graph.
BIG_LOCAL = "let s = \"x\"; s.pad(8388608, 'x'); s.len()"


class Writer:
    """Commits one vertex at a time to `g` from another thread while in use."""

    def __init__(self, g):
        self.g, self.stop, self.commits, self.failure = g, threading.Event(), 0, None
        self.thread = threading.Thread(target=self.run)

    def run(self):
        try:
            while not self.stop.is_set():
                self.g.execute('g.add_v("w").property("n", n).iterate()', {"n": self.commits})
                self.commits += 1
        except Exception as e:  # reported by the test
            self.failure = e

    def __enter__(self):
        self.thread.start()
        while self.commits < 20 and self.failure is None and self.thread.is_alive():
            pass
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def outcome(kw, g, mode, script):
    try:
        answer = run(g, mode, script)
    except kw.KnotwardenError as e:
        return str(e)
    return answer.result if mode == "dry_run" else answer


# A run finds its graph's budget or its absence without queueing behind
# the writers of other threads, and holds to what it found.
@pytest.mark.parametrize("writing", [False, True])
@pytest.mark.parametrize("limited", [False, True])
@pytest.mark.parametrize("mode", ["plain", "atomic", "dry_run"])
def test_the_memory_budget_bounds_a_run_alone_beside_another_threads_writes(kw, mode, limited, writing):
    g = kw.Graph(memory_limit=4 * MIB) if limited else kw.Graph()
    if writing:
        with Writer(g) as writer:
            outcomes = [outcome(kw, g, mode, BIG_LOCAL) for _ in range(5)]
        assert writer.failure is None, writer.failure
    else:
        outcomes = [outcome(kw, g, mode, BIG_LOCAL)]
    for got in outcomes:
        if limited:
            assert isinstance(got, str) and "memory.limit" in got, got
        else:
            assert got == 8 * MIB
