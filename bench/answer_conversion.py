#!/usr/bin/python3
"""What answers of many values cost on their way to Python, from Python,
for several builds of the module side by side in one run.

Two parts, on a GraphML file another tool wrote (bench/gen_fixtures.py's
files: `n<k>` vertices with `labelV` and `age`, `e<k>` edges with
`labelE` and `weight`):

- answers: result shapes generated from their dimensions, a source (every
  vertex, every edge, the out-neighbours of 2,000 vertices) times a result
  step (the elements, value_map, value_map(true), element_map, path,
  project, a group and a group_count map), each listed by the script
  (`.to_list()`), returned as a traversal, folded and taken by `next()`, and
  listed into a variable the script returns;
- dry runs: an import of the whole file into an empty graph with
  `atomic=True`, as `dry_run`, and as `dry_run` whose `changes` are then
  read, with the native memory the unread change set holds and the Python
  memory of its data (tracemalloc).

Each module runs in a fresh child per round, modules alternating, pinned to
the cores given; the best and median of the rounds are printed per module.

    taskset -c 7,8 bench/answer_conversion.py GRAPHML MODULE_DIR [MODULE_DIR ...] [--rounds N] [--shapes REGEX]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys

SOURCES = ['v()', 'e()', 'v().limit(2000).out()']
STEPS = ['', '.value_map()', '.value_map(true)', '.element_map()', '.path()',
         '.project("a", "l").by(__.id()).by(T.label)']
MAPS = ['v().group().by("age").by(__.id().fold())', 'e().group_count().by(__.out_v().id())']
# A list the script binds to a variable and returns is read by the script:
# it goes as engine values.
FORMS = [("listed", "g.{}.to_list()"), ("returned", "g.{}"), ("folded", "g.{}.fold().next()"),
         ("bound", "let r = g.{}.to_list(); r")]

CHILD = r'''
import ctypes, gc, json, sys, time, tracemalloc
sys.path.insert(0, sys.argv[1])
import knotwarden as kw
path, shapes = sys.argv[2], json.loads(sys.argv[3])
out = {}
g = kw.Graph.from_graphml(path)
g.set_limits(unlimited=True)
for s in shapes:
    gc.collect()
    t = time.perf_counter(); r = g.execute(s); out[s] = time.perf_counter() - t
    del r
del g
class MallInfo(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
libc = ctypes.CDLL("libc.so.6"); libc.mallinfo2.restype = MallInfo
def native():
    gc.collect(); m = libc.mallinfo2(); return m.uordblks + m.hblkhd
script = 'g.import_graphml(p); 1'
def timed(f):
    g = kw.Graph(); gc.collect()
    t = time.perf_counter(); r = f(g); return time.perf_counter() - t, r
out["import atomic=True"], _ = timed(lambda g: g.execute(script, {"p": path}, atomic=True))
out["import dry_run"], _ = timed(lambda g: g.dry_run(script, {"p": path}))
out["import dry_run, changes read"], _ = timed(lambda g: g.dry_run(script, {"p": path}).changes)
g = kw.Graph(); before = native()
r = g.dry_run(script, {"p": path}); held = native() - before
gc.collect(); t = time.perf_counter(); c = r.changes; out["changes read alone"] = time.perf_counter() - t
del c, r, g
r = kw.Graph().dry_run(script, {"p": path})
tracemalloc.start(); c = r.changes; data = tracemalloc.get_traced_memory()[0]; tracemalloc.stop()
out["#mutations"] = len(c["mutations"])
out["#native bytes held until read"] = held
out["#python bytes of the data"] = data
print(json.dumps(out))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("graphml")
    ap.add_argument("modules", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--shapes", default="", help="only the answer shapes this regular expression finds")
    a = ap.parse_args()
    shapes = [form.format(src + step) for src in SOURCES for step in STEPS for _, form in FORMS
              if not (step == '.path()' and src != SOURCES[2])]
    shapes += [form.format(m) for m in MAPS for _, form in FORMS[:2]]
    shapes = [s for s in shapes if re.search(a.shapes, s)]
    runs = {m: [] for m in a.modules}
    for _ in range(a.rounds):
        for m in a.modules:
            done = subprocess.run([sys.executable, "-c", CHILD, m, a.graphml, json.dumps(shapes)],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(f"{m}: {done.stderr}")
            runs[m].append(json.loads(done.stdout))
    print(f"{a.graphml}, {a.rounds} rounds, load {os.getloadavg()[0]:.1f} at the end; "
          "best / median ms per module: " + " | ".join(a.modules))
    for key in runs[a.modules[0]][0]:
        cells = []
        for m in a.modules:
            values = [r[key] for r in runs[m]]
            if key.startswith("#"):
                cells.append(f"{values[0]:>12,}")
            else:
                cells.append(f"{min(values) * 1000:8.1f} / {statistics.median(values) * 1000:8.1f}")
        print(f"{key:<78} " + " | ".join(cells))


if __name__ == "__main__":
    main()
