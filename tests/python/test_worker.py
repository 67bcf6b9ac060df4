"""The script worker of each calling thread: one per thread, reused, replaced
when it ended, faults raised on the caller, and the GIL free while a job runs."""

import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import knotwarden as kw
from every_way import ROADS
from threads import in_thread


def worker_threads():
    # Thread ids, not a count: other tests' workers may still be ending while
    # one is measured, and a count would take their exit for no start.
    ids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() == "knotwarden-scri":
                    ids.add(task)
        except OSError:
            pass
    return ids


def test_one_worker_per_calling_thread(run):
    g = kw.Graph()

    def two_calls():
        before = worker_threads()
        first = run(g, "thread_name")
        started = worker_threads() - before
        run(g, "thread_name")
        return first, len(started), len(worker_threads() - before), started

    first, started, after_second, ids = in_thread(two_calls)
    assert (first, started, after_second) == ("knotwarden-scri", 1, 1)
    # The worker of a thread that ended goes too.
    deadline = time.monotonic() + 10
    while worker_threads() & ids and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not worker_threads() & ids


def test_refused_parameters_start_no_worker(run):
    def refused():
        before = worker_threads()
        with pytest.raises(kw.KnotwardenError):
            run(kw.Graph(), "thread_name", {"x": [1]})
        return len(worker_threads() - before)

    assert in_thread(refused) == 0


def test_a_fault_raises_the_internal_fault_and_the_worker_lives_on(run):
    g = kw.Graph()
    with pytest.raises(BaseException) as e:
        run(g, "fault")
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "InternalFault"
    assert str(e.value) == "a fault inside the job"
    assert run(g, "element_counts") == [0, 0]


def test_a_worker_that_ended_is_replaced(run):
    g = kw.Graph()
    with pytest.raises(BaseException) as e:
        run(g, "end_worker")
    assert str(e.value) == "the script worker thread ended before it answered"
    assert not isinstance(e.value, Exception)
    assert run(g, "thread_name") == "knotwarden-scri"


def test_jobs_of_several_threads_run_at_once_and_python_keeps_running(run):
    g = kw.Graph.tinkerpop_modern()
    run(g, "reset_rendezvous")
    met = []
    threads = [threading.Thread(target=lambda: met.append(run(g, "rendezvous", {"n": 3})))
               for _ in range(2)]
    for t in threads:
        t.start()
    # This thread runs Python while the two jobs wait inside their workers,
    # then joins them as the third.
    met.append(run(g, "rendezvous", {"n": 3}))
    for t in threads:
        t.join()
    assert met == [True, True, True]


def test_python_keeps_running_while_a_job_loops_to_its_limit(run):
    g = kw.Graph()
    g.set_limits(max_operations=2**62)
    run(g, "reset_rendezvous")
    errors = []

    def job():
        try:
            run(g, "spin")
        except kw.KnotwardenError as e:
            errors.append(str(e))

    t = threading.Thread(target=job)
    t.start()
    # The spinning job never ends by itself: this thread runs Python while it
    # spins, and then stops it from its own worker.
    deadline = time.monotonic() + 10
    while run(g, "arrivals") == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert sum(range(100_000)) == 4_999_950_000
    assert t.is_alive()
    run(g, "release_spin")
    t.join()
    assert errors == ["Error: Resource limit 'script.max_operations' exceeded "
                      "(limit 4611686018427387904)"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a fork while the parent's worker still frees memory can leave "
                           "AddressSanitizer's allocator locked in the child")
def test_a_forked_child_starts_its_own_worker(run):
    g = kw.Graph.tinkerpop_modern()
    assert run(g, "name_of", {"x": "1"}) == "marko"  # the parent's worker exists
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = run(g, "name_of", {"x": "2"}) == "vadas"
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


# Jobs shorter and longer than the time either side looks for the other
# before it sleeps, with pauses between calls shorter and longer than it: the
# answer is found while looking or after a wake, and the worker gets its next
# job while looking or asleep. Several threads at once, each answer checked
# against its own call, by each road a script takes from Python.
@pytest.fixture(scope="module")
def callers():
    """Four calling threads kept for every case of the sweep below. A
    thread's first call builds its script modules and starts its worker,
    most of a case's work under the sanitizers when each case made four new
    threads; the calls and hand-offs are what the sweep tests, a fresh
    thread's first call is test_one_worker_per_calling_thread's."""
    with ThreadPoolExecutor(max_workers=4, thread_name_prefix="caller") as pool:
        yield pool


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("loop_length", [0, 300, 1_500, 5_000, 20_000, 60_000])
@pytest.mark.parametrize("pause_s", [0, 0.0002, 0.003])
@pytest.mark.parametrize("runs_on", ["caller", "worker"])
def test_each_call_gets_its_own_answer_however_long_either_side_waits(callers, road, loop_length, pause_s, runs_on):
    g = kw.Graph.tinkerpop_modern()
    if runs_on == "worker":
        # A value depth no calling thread's stack has the room for sends
        # every call to the worker, and its hand-off is what is tested.
        g.set_limits(max_value_depth=100_000)
    script = 'let s = 0; for i in 0..n { s += 1; } [tag, s, g.v("1").values("name").next()]'
    failures = []

    def caller(k):
        for call in range(6):
            tag = f"{k}-{call}"
            answer = ROADS[road](g, script, {"n": loop_length, "tag": tag})
            if answer != [tag, loop_length, "marko"]:
                failures.append((tag, answer))
            time.sleep(pause_s)

    running = [callers.submit(caller, k) for k in range(4)]
    caller("main")
    for r in running:
        r.result()
    assert failures == []


# The standard packages, the traversal API and the terminals are built once
# per process and read by every worker; the token modules and the rest of
# the API are each worker's own. Workers started together (racing to build
# the shared modules) run scripts through all of them, plainly, atomically
# and as dry runs, and answer as one worker alone does, the names of the
# script's types in messages included.
SHARED_MODULE_SCRIPTS = [
    'g.v().has_label("person").order().by("age", Order.desc).values("name").to_list()',
    'g.v("1").out_e().has("weight", P.gt(0.4)).in_v().values("name").fold().next()',
    'g.v().group_count().by(T.label).next()',
    'g.v().has("name", TextP.starting_with("j")).count().next()',
    'g.v("1").out_e().to_graph().v().count().next()',
    'let n = 0; g.v().has_label("software").iterate(); for x in g.v().values("age").to_list() { n += x } n',
    ('let s = "knot"; let a = [3, 1, 2]; a.sort(); '
     '[s.len(), s.to_upper(), a, #{a: 1}.keys(), [1, 2, 3].reduce(|x, y| x + y, 0), sin(0.0)]'),
    'g.v().limit(1).to_mermaid().to_string().len() > 0',
]


def test_workers_started_together_answer_as_one_worker_does():
    g = kw.Graph.tinkerpop_modern()
    runs = [lambda s: g.execute(s), lambda s: g.execute(s, atomic=True), lambda s: g.dry_run(s).result]

    def answers():
        out = [[run(s) for s in SHARED_MODULE_SCRIPTS] for run in runs]
        try:
            g.execute("throw g")
        except kw.KnotwardenError as e:
            out.append(str(e).split("\n")[0])
        return out

    threads = 6
    start = threading.Barrier(threads)

    def body():
        start.wait()
        return answers()

    with ThreadPoolExecutor(threads) as pool:
        got = [f.result() for f in [pool.submit(body) for _ in range(threads)]]
    expected = answers()
    assert got == [expected] * threads
    assert expected[-1].startswith("Runtime error: GraphTraversalSource")
