"""Strings built in scripts as users build them, through every way a script
runs (execute, atomic=True, query, dry_run): appends of numbers, bools,
characters and texts by `+=`, `+` and `append`, then the length, every
character by index (from the start and from the end), runs and
sub-strings, after pops and truncations. Strings of one-byte characters
and of longer ones are generated from the same pieces, and Python's own
strings say what each read must give."""

import random

import pytest

import knotwarden as kw

PIECES = ["a", "bc", "é", "x€", "😀", "0", "z" * 30]


def _built(seed):
    """A script that builds a string step by step, reading it between the
    steps, and the string Python builds from the same steps."""
    rnd = random.Random(seed)
    ascii_only = seed % 2 == 0
    pieces = [p for p in PIECES if p.isascii()] if ascii_only else PIECES
    lines, text = ['let s = "";'], ""
    for step in range(12):
        kind = rnd.randrange(6)
        if kind == 0:
            p = rnd.choice(pieces)
            lines.append(f's += "{p}";')
            text += p
        elif kind == 1:
            n = rnd.randrange(100)
            lines.append(f"s += {n};")
            text += str(n)
        elif kind == 2:
            p = rnd.choice(pieces)
            lines.append(f's = s + "{p}";')
            text += p
        elif kind == 3 and text:
            lines.append("s.pop();")
            text = text[:-1]
        elif kind == 4:
            lines.append("s += true;")
            text += "true"
        else:
            p = rnd.choice(pieces)
            lines.append(f's.append("{p}");')
            text += p
        # A read between the steps, so that later changes meet a kept count.
        if rnd.randrange(2):
            lines.append("let n = s.len();")
    return " ".join(lines), text


def _reads(text):
    n = len(text)
    reads, expected = ["s.len()"], [n]
    for i in range(n):
        reads.append(f"s[{i}].to_string()")
        expected.append(text[i])
        reads.append(f"s[{i - n}].to_string()")
        expected.append(text[i - n])
    for start in range(0, n + 2, 3):
        for length in (0, 1, 4, n):
            reads.append(f"s.sub_string({start}, {length})")
            expected.append(text[start:start + length])
        reads.append(f"s[{start}..{min(n, start + 2)}]" if start <= n else f"s.sub_string({start}, 1)")
        expected.append(text[start:min(n, start + 2)] if start <= n else "")
    return reads, expected


@pytest.mark.parametrize("seed", range(16))
def test_built_strings_read_as_python_reads_them(seed):
    script, text = _built(seed)
    reads, expected = _reads(text)
    whole = script + " [s, " + ", ".join(reads) + "]"
    g = kw.Graph()
    want = [text] + expected
    assert g.execute(whole) == want
    assert g.execute(whole, atomic=True) == want
    assert g.query(whole) == want
    assert g.dry_run(whole).result == want


@pytest.mark.parametrize("script,expected", [
    # Numbers, bools, characters and units appended by every form.
    ('let t = ""; for i in 0..5 { t += i; } t', "01234"),
    ('let t = ""; for i in 0..3 { t += i + 0.5; t += i > 0; } t', "0.5false1.5true2.5true"),
    ('let t = "a"; for i in 0..3 { t = t + i; t = i + t; } t', "210a012"),
    ('let t = ""; for i in 0..3 { t.append(i); t += \'x\'; t += (); } t', "0x1x2x"),
    # A length kept through a loop that reads it at every pass.
    ('let h = ""; while h.len() < 3000 { h += "é"; h += 1; } [h.len(), h[-1].to_string(), h[-2].to_string()]', [3000, "1", "é"]),
])
def test_appends_give_the_texts_of_their_values(script, expected):
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected
