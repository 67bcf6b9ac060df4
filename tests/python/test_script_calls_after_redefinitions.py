"""Scripts of one shape whose functions, methods and closures are defined
anew from one run to the next (other bodies, other arities, a name that
answers a script function in one run and a built-in in the next), run
interleaved on one graph: every call form (by name, as a method on a map,
`Fn("name").call`, a kept pointer's `.call`, `call(f, ...)`, a built-in
method) must answer what this run defines, never what an earlier run of the
same shape left in the call sites the thread keeps between runs. Each
variant's value is computed here; the runs go through execute, atomic=True,
query and dry_run in turn."""

import random

import pytest

import knotwarden as kw
from every_way import runs

PASSES = 12


def variant(rng):
    """One script and its value: constants drawn from rng; the functions'
    arities and which name is a script function change with them."""
    a, b, c, d, e = (rng.randrange(1, 9) for _ in range(5))
    two = rng.random() < 0.5  # f takes two parameters
    own_abs = rng.random() < 0.5  # `abs` is the script's own (a method on ints)
    f_v = f"fn f(x, z) {{ x * {a} + z }}" if two else f"fn f(x) {{ x * {a} + {b} }}"
    f_call = "f(x, {b})".format(b=b) if two else "f(x)"
    f_ptr_call = f'Fn("f").call(i, {b})' if two else 'Fn("f").call(i)'
    abs_v = f"fn abs() {{ this * {e} }}" if own_abs else ""
    script = (
        f"{f_v} fn g(x, y) {{ {f_call} + y * {c} }} fn bump(k) {{ this.v += k; this.v % 7 }} {abs_v} "
        f"let m = #{{v: {d}}}; let cl = |x| x + {e}; let p = Fn(\"g\"); let s = 0; "
        f"for i in 0..{PASSES} {{ s += g(i, 1); s += m.bump(i); s += {f_ptr_call}; s += p.call(i, 2); "
        f"s += call(cl, i); s += (i - 5).abs(); }} [s, m.v]"
    )

    def f(x):
        return x * a + b

    s, v = 0, d
    for i in range(PASSES):
        s += f(i) + 1 * c
        v += i
        s += v % 7
        s += f(i)
        s += f(i) + 2 * c
        s += i + e
        s += (i - 5) * e if own_abs else abs(i - 5)
    return script, [s, v]


VARIANTS = [variant(random.Random(f"redefinitions/{k}")) for k in range(12)]


@pytest.mark.parametrize("seed", range(4))
def test_each_run_answers_its_own_definitions(seed):
    # (Else the interleaving would prove nothing.)
    assert len({str(v) for _, v in VARIANTS}) == len(VARIANTS)
    assert {"fn f(x, z)" in s for s, _ in VARIANTS} == {"fn abs()" in s for s, _ in VARIANTS} == {True, False}
    g = kw.Graph()
    ways = runs(g)
    rng = random.Random(seed)
    # Every variant after every other, in a drawn order, each way in turn.
    order = [k for k in range(len(VARIANTS)) for _ in range(3)]
    rng.shuffle(order)
    for n, k in enumerate(order):
        script, expected = VARIANTS[k]
        assert ways[n % len(ways)](script) == expected, (k, script)

