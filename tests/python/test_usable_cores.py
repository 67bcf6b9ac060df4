"""Threads sized from the cores the process may use, not the machine's: a
process pinned to two CPUs runs a large traversal on at most two threads
(the calling thread and one helper), plain, inside atomic=True and as a
dry run."""

import os
import subprocess
import sys

import pytest

# Enough vertices and edges for three threads by the traversal's own rule
# of work per thread, so that only the cores bound it to two.
SIZE = 3 * (1 << 18) + 4096

CHILD = r"""
import os, sys
cpus = sorted(os.sched_getaffinity(0))[:2]
os.sched_setaffinity(0, cpus)
import knotwarden as kw

def helpers():
    n = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read().strip() == "kw-traversal"
        except OSError:
            pass
    return n

vertices = edges = int(sys.argv[1])
lines = ['<?xml version="1.0" encoding="UTF-8"?>',
         '<graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph edgedefault="directed">']
lines += [f'<node id="{i}"/>' for i in range(vertices)]
lines += [f'<edge source="{(i * 7) % vertices}" target="{(i * 13 + 1) % vertices}"/>' for i in range(edges)]
lines.append("</graph></graphml>")
path = sys.argv[2]
with open(path, "w") as f:
    f.write("\n".join(lines))
g = kw.Graph.from_graphml(path)
g.set_limits(unlimited=True)
assert g.execute("g.e().count().next()") == edges
for chain in ("g.v().out().out().count().next()", "g.v().out_e().in_v().dedup().count().next()"):
    for how, run in (("plain", lambda: g.execute(chain)), ("atomic", lambda: g.execute(chain, atomic=True)),
                     ("dry_run", lambda: g.dry_run(chain).result)):
        print(chain, how, run(), helpers(), flush=True)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three CPUs to pin a process to two")
def test_a_process_pinned_to_two_cpus_traverses_on_two_threads_at_most(tmp_path):
    done = subprocess.run([sys.executable, "-c", CHILD, str(SIZE), str(tmp_path / "g.graphml")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    rows = [line.rsplit(" ", 2) for line in done.stdout.splitlines()]
    assert len(rows) == 6
    assert {row[1] for row in rows[:3]} == {str(SIZE)}
    assert all(int(row[2]) <= 1 for row in rows), done.stdout
