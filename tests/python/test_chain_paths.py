"""Chains of properties and indexes from a local, read and changed in loops
as users write them (`g[i][j] += v`, `m.rows[k].v = v`, `x = a.b[i].c`),
through every way a script runs (execute, atomic=True, query, dry_run):
depth one to four, negative indexes, string keys from a local, and chains
whose containers change kind part way through a loop (an element that
becomes a string, a blob, a map missing the key), where each pass must give
what the chain's walk gives; the errors with their messages."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages

CASES = [
    # A grid changed cell by cell and read back, int and float.
    ("let g = [[0, 0], [0, 0]]; for i in 0..8 { g[i % 2][(i / 2) % 2] += i; } g", {}, [[4, 8], [6, 10]]),
    ("let g = [[0.5, 0.0], [0.0, 0.0]]; for i in 0..4 { g[i % 2][0] *= 2; } g[0][0]", {}, 2.0),
    ("let g = [[1, 2], [3, 4]]; let s = 0; for i in 0..4 { s += g[i % 2][i / 2]; } s", {}, 10),
    # Depth four, maps and arrays mixed, by a property, an index and a key.
    ("let m = #{rows: [#{cells: [[0, 0]]}, #{cells: [[0, 0]]}]}; let k = \"cells\"; "
     "for i in 0..6 { m.rows[i % 2][k][0][-1] += 1; } [m.rows[0].cells[0][1], m.rows[1][k][0][-1]]", {}, [3, 3]),
    # A plain assignment replaces an element with a value of another kind.
    ("let m = [#{v: 0}, #{v: 0}]; for i in 0..2 { m[i].v = [i, \"x\"]; } m[1].v", {}, [1, "x"]),
    # Part way through the loop an element turns into a string, a blob,
    # or a map without the key: the walk's own answers from then on.
    ("let g = [[1, 2], [3, 4]]; let out = []; for i in 0..4 { if i == 2 { g[1] = \"ab\"; } "
     "out.push(`${g[i % 2][1]}`); } out", {}, ["2", "4", "2", "b"]),
    ("let g = [[1, 2], [3, 4]]; for i in 0..4 { if i == 2 { g[0] = blob(2, 5); } g[0][1] += 1; } g[0].to_array()",
     {}, [5, 7]),
    ("let m = [#{v: 1}]; let out = []; for i in 0..3 { if i == 1 { m[0] = #{w: 1}; } out.push(m[0].v); } out",
     {}, [1, None, None]),
    # A captured root, and a host's parameter as an index.
    ("let g = [[0]]; let read = || g[0][0]; for i in 1..=4 { g[0][0] += i; } read.call()", {}, 10),
    ("let g = [[0, 0]]; for i in 0..3 { g[0][h] += i; } g", {"h": 1}, [[0, 3]]),
]


@pytest.mark.parametrize("script,params,expected", CASES)
def test_chain_paths_give_their_values_in_every_way_a_script_runs(script, params, expected):
    assert_value_every_way(script, params, expected)


FAILURES = [
    # Out of range part way through, an index of the wrong kind, an
    # overflow of the element, a constant root.
    ("let g = [[0, 0]]; for i in 0..3 { g[0][i] += 1; } g", "out of bounds"),
    ("let g = [[0, 0]]; for i in 0..2 { let k = if i == 0 { 0 } else { \"a\" }; g[0][k] = 1; } g", "string"),
    ("let g = [[9223372036854775806]]; for i in 0..3 { g[0][0] += 1; } g", "overflow"),
    ("const K = [[1]]; for i in 0..2 { K[0][0] += i; } K", "constant"),
]


@pytest.mark.parametrize("script,message", FAILURES)
def test_chain_path_failures_are_the_walks_errors_in_every_way_a_script_runs(script, message):
    for shown in failure_messages(kw.Graph(), script, query=True):
        assert message in shown.lower()
