"""Characters of texts with two- to four-byte characters found by position
(indexes from either end, ranges, sub-strings, cuts) through every way a
script runs, against Python's own view of the same text."""

import pytest

import knotwarden as kw

TEXTS = ["", "a", "é", "aé€𝄞", "𝄞𝄞a€éé", "€" * 7 + "a"]


def vesk_literal(text):
    return '"' + text + '"'


@pytest.mark.parametrize("text", TEXTS)
def test_positions_in_wide_texts_read_as_python_reads_them(text):
    n = len(text)
    script = (
        "let s = TEXT; let out = [];"
        " for i in -(s.len())..s.len() { out.push(s[i].to_string()); }"
        " for i in 0..=s.len() { for j in i..=s.len() { out.push(s[i..j]); out.push(s.sub_string(i, j - i)); } }"
        " for i in 0..=s.len() { let t = s.sub_string(0, 100); t.truncate(i); out.push(t); }"
        " out"
    ).replace("TEXT", vesk_literal(text))
    expected = [text[i] for i in range(-n, n)]
    for i in range(n + 1):
        for j in range(i, n + 1):
            expected += [text[i:j], text[i:j]]
    expected += [text[:i] for i in range(n + 1)]
    g = kw.Graph()
    assert g.execute(script) == expected
    assert g.execute(script, atomic=True) == expected
    assert g.dry_run(script).result == expected
