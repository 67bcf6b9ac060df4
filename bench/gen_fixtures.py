#!/usr/bin/python3
"""The generated graphs the traversal benchmarks load, as GraphML for
knotwarden and as CSV for the peer (Kùzu's COPY).

A graph of V vertices and E edges, the same for a seed on every machine:

- vertices `n0`, `n1`, ... (string ids), labelled `person` (four in five)
  or `software`, each with an integer `age` (18 to 77);
- edges `e0`, `e1`, ... with a double `weight` (six decimals), labelled
  `created` where they end at a software vertex, else `knows`; sources
  skewed toward low ids (out-degree about id^-2/3), targets uniform, no
  self-loops;
- the GraphML keeps the labels in the `labelV` and `labelE` data keys and
  states the keys' types (`int`, `double`, `string`); the CSV has a header
  row: vertices.csv `id,label,age`, edges.csv `src,dst,id,label,weight`.

Sizes: tiny 10k/100k, small 100k/1M, large 1M/10M. Files are written once
into the scratch folder (a `done` marker beside them) and reused.

    bench/gen_fixtures.py [--size tiny|small|large ...] [--scratch DIR]
"""

import argparse
import random
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SIZES = {"tiny": (10_000, 100_000), "small": (100_000, 1_000_000), "large": (1_000_000, 10_000_000)}
DEFAULT_SCRATCH = ROOT / "build" / "fixtures"
SEED = 2027


def generate(vertices, edges, seed=SEED):
    """(labels, ages, ends): per vertex its label and age; per edge
    (source, target, label, weight) in id order."""
    rng = random.Random(seed)
    rnd = rng.random
    labels = ["software" if rnd() < 0.2 else "person" for _ in range(vertices)]
    ages = [18 + int(rnd() * 60) for _ in range(vertices)]
    ends = []
    while len(ends) < edges:
        s, d = int(vertices * rnd() ** 3), int(vertices * rnd())
        if s == d:
            continue
        ends.append((s, d, "created" if labels[d] == "software" else "knows", round(rnd(), 6)))
    return labels, ages, ends


GRAPHML_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns">
  <key id="labelV" for="node" attr.name="labelV" attr.type="string"/>
  <key id="age" for="node" attr.name="age" attr.type="int"/>
  <key id="labelE" for="edge" attr.name="labelE" attr.type="string"/>
  <key id="weight" for="edge" attr.name="weight" attr.type="double"/>
  <graph id="G" edgedefault="directed">
"""
GRAPHML_TAIL = "  </graph>\n</graphml>\n"


def write_graphml(path, labels, ages, ends):
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(GRAPHML_HEAD)
        out.writelines(
            f'    <node id="n{i}"><data key="labelV">{label}</data><data key="age">{age}</data></node>\n'
            for i, (label, age) in enumerate(zip(labels, ages)))
        out.writelines(
            f'    <edge id="e{i}" source="n{s}" target="n{d}"><data key="labelE">{label}</data>'
            f'<data key="weight">{w!r}</data></edge>\n'
            for i, (s, d, label, w) in enumerate(ends))
        out.write(GRAPHML_TAIL)


def write_csv(folder, labels, ages, ends):
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "vertices.csv", "w") as out:
        out.write("id,label,age\n")
        out.writelines(f"n{i},{label},{age}\n" for i, (label, age) in enumerate(zip(labels, ages)))
    with open(folder / "edges.csv", "w") as out:
        out.write("src,dst,id,label,weight\n")
        out.writelines(f"n{s},n{d},e{i},{label},{w!r}\n" for i, (s, d, label, w) in enumerate(ends))


def prepare(size, scratch=DEFAULT_SCRATCH):
    """The GraphML file and the CSV folder of a size, written if missing."""
    vertices, edges = SIZES[size]
    folder = Path(scratch) / size
    graphml = folder / "graph.graphml"
    if not (folder / "done").exists():
        folder.mkdir(parents=True, exist_ok=True)
        t = time.perf_counter()
        labels, ages, ends = generate(vertices, edges)
        write_graphml(graphml, labels, ages, ends)
        write_csv(folder / "csv", labels, ages, ends)
        (folder / "done").write_text("")
        print(f"[{size}] fixtures written in {time.perf_counter() - t:.1f} s")
    return graphml, folder / "csv"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", action="append", choices=sorted(SIZES))
    ap.add_argument("--scratch", default=str(DEFAULT_SCRATCH))
    args = ap.parse_args()
    for size in args.size or ["tiny"]:
        graphml, csv = prepare(size, args.scratch)
        print(graphml, csv)


if __name__ == "__main__":
    main()
