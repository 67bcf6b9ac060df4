"""Values built at every pass of a loop, as users write them, through every
way a script runs (execute, atomic=True, query, dry_run): closures made
and called with few and many captures, closures made before and after a
constant changes, map literals of every width with their keys in any
order, and methods called on maps that come to hold a function of the
method's name."""

import pytest

import knotwarden as kw


def _closure_of(width, n):
    lets = " ".join(f"let c{k} = i + {k};" for k in range(width))
    total = " + ".join(f"c{k}" for k in range(width))
    script = f"let s = 0; for i in 0..{n} {{ {lets} let f = |x| x + {total}; s += f.call(1); }} s"
    return script, sum(1 + sum(i + k for k in range(width)) for i in range(n))


def _map_literal(width, n):
    # Keys in a shuffled order; each value names its key.
    order = [(k * 7 + 3) % width for k in range(width)] if width % 7 else list(reversed(range(width)))
    entries = ", ".join(f"key{k}: i * 100 + {k}" for k in order)
    reads = " + ".join(f"m.key{k}" for k in range(width))
    script = f"let s = 0; for i in 0..{n} {{ let m = #{{{entries}}}; s += m.len() * 1000000 + {reads}; }} s"
    return script, sum(width * 1000000 + sum(i * 100 + k for k in range(width)) for i in range(n))


CASES = [
    _closure_of(1, 50),
    _closure_of(4, 50),
    _closure_of(6, 20),
    # Each closure keeps the constants of where it was made.
    ("const C = 1; let fs = []; for i in 0..3 { fs.push(|| global::C + i); } const C = 10; "
     "for i in 0..3 { fs.push(|| global::C + i); } let s = []; for f in fs { s.push(f.call()); } s",
     [1, 2, 3, 10, 11, 12]),
    # A closure made inside a closure sees what its maker saw.
    ("const K = 5; let mk = |x| (|y| x + y + global::K); const K = 50; let s = 0; "
     "for i in 0..4 { s += mk.call(i).call(1); } s", sum(i + 1 + 5 for i in range(4))),
    _map_literal(1, 30),
    _map_literal(4, 30),
    _map_literal(33, 5),
    # A map that comes to hold a function under a method's name calls it.
    ("let a = #{x: 1}; let b = #{x: 1, len: || this.x + 40}; let s = []; "
     "for i in 0..6 { let m = if i % 3 == 2 { b } else { a }; s.push(m.len()); } s",
     [1, 1, 41, 1, 1, 41]),
    ("let m = #{x: 1}; let s = []; for i in 0..5 { if i == 2 { m.len = || 7; } if i == 4 { m.remove(\"len\"); } "
     "s.push(m.len()); } s", [1, 1, 7, 7, 1]),
]


@pytest.mark.parametrize("script,expected", CASES)
def test_built_values_agree_in_every_way_a_script_runs(script, expected):
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.query(script) == expected
    assert g.dry_run(script).result == expected
