"""Timings of the Python module's road, run by `make bench` against the
release build (its python-testing copy of the module, which carries the test
hooks, knotwarden._testing):

- `graph.execute('g.v("1").values("name").next()')` from script text, and
  the same with the id as a parameter;
- the round trip of one job through the calling thread's script worker that
  runs g.v("1").values("name") and hands back the first result (the C++ half
  of that script), and of an empty job;
- a result of 10^6 integers: made on the worker, converted to a Python list;
  and a script that returns them, through graph.execute.

Each figure is the median of several repeats, as wall time and as the CPU
time of the whole process (the calling thread and its worker: on a loaded
machine the wall time stretches with the wait for a core); nothing is
asserted.
"""

import statistics
import sys
import time

import knotwarden as kw


def per_call(fn, calls, repeats=7):
    walls, cpus = [], []
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(calls):
            fn()
        walls.append((time.perf_counter() - wall) / calls)
        cpus.append((time.process_time() - cpu) / calls)
    return statistics.median(walls), statistics.median(cpus)


def main():
    if not hasattr(kw, "_testing"):
        sys.exit("python_bench: this build of the module has no test hooks")
    run = kw._testing.run
    g = kw.Graph.tinkerpop_modern()
    assert run(g, "name_of", {"x": "1"}) == "marko"
    assert g.execute('g.v("1").values("name").next()') == "marko"
    many = kw.Graph()
    many.set_limits(unlimited=True)
    million = "let a = []; for i in 0..1000000 { a.push(i); } a"
    assert len(many.execute(million)) == 10**6
    rows = [
        ("BM_PyExecuteNameOf", per_call(lambda: g.execute('g.v("1").values("name").next()'), 2000), "us", 1e6),
        ("BM_PyExecuteNameOfParam",
         per_call(lambda: g.execute('g.v(x).values("name").next()', {"x": "1"}), 2000), "us", 1e6),
        ("BM_PyRoundTripNameOf", per_call(lambda: run(g, "name_of", {"x": "1"}), 2000), "us", 1e6),
        ("BM_PyRoundTripEmptyJob", per_call(lambda: run(g, "nothing"), 2000), "us", 1e6),
        ("BM_PyResultMillionInts", per_call(lambda: run(g, "integers", {"n": 10**6}), 3), "ms", 1e3),
        ("BM_PyExecuteMillionInts", per_call(lambda: many.execute(million), 3), "ms", 1e3),
    ]
    print(f"{'':<28} {'wall':>10}    {'cpu':>10}")
    for name, (wall, cpu), unit, scale in rows:
        print(f"{name:<28} {wall * scale:10.1f} {unit} {cpu * scale:10.1f} {unit}")


if __name__ == "__main__":
    main()
