"""The Fake module as Python reaches it through scripts: the golden table of
seeded calls, whose values a plain Python reading of the generator's
algorithm (fake_reference.py) gives too, and a refusal as an exception."""

import json
import uuid
from pathlib import Path

import pytest

import knotwarden as kw
from fake_reference import RefFake

TABLE = Path(__file__).resolve().parents[1] / "scripts" / "fake" / "seeded_calls.tsv"


def _cases():
    cases = []
    for n, line in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), start=1):
        if not line or line.startswith("#"):
            continue
        seed, expr, expected = line.split("\t")
        cases.append(pytest.param(seed, expr, json.loads(expected), id=f"line{n}"))
    return cases


CASES = _cases()


def _plain(v):
    if isinstance(v, uuid.UUID):
        return str(v)
    if isinstance(v, list):
        return [_plain(x) for x in v]
    return v


def _exactly(a, b):
    """Equal, and floats equal bit for bit (1.0 is not 1)."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_exactly(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def test_the_table_covers_every_method_forks_and_shuffles():
    text = TABLE.read_text(encoding="utf-8")
    methods = ["seed", "to_string", "fork", "int", "float", "chance", "pick", "shuffle", "sample", "uuid",
               "first_name", "last_name", "full_name", "username", "email", "phone", "job_title", "street_name",
               "street_address", "city", "state", "state_abbr", "zip_code", "country", "address", "company",
               "domain_name", "word", "sentence", "lorem", "lorem_sentence", "lorem_paragraph"]
    missing = [m for m in methods if f".{m}(" not in text]
    assert missing == []


@pytest.mark.parametrize("seed, expr, expected", CASES)
def test_the_expected_values_follow_from_the_algorithm(seed, expr, expected):
    assert _exactly(_plain(eval(expr, {"f": RefFake(eval(seed))})), expected)


@pytest.mark.parametrize("seed, expr, expected", CASES)
def test_scripts_give_the_table_values(seed, expr, expected):
    got = kw.Graph().execute(f"let f = Fake({seed}); {expr}")
    assert _exactly(_plain(got), expected)


def test_the_values_are_the_same_in_atomic_and_dry_runs():
    g = kw.Graph()
    script = "\n".join(f"let f = Fake({seed}); out += [{expr}];" for seed, expr, _ in (c.values for c in CASES))
    script = "let out = [];\n" + script + "\nout"
    expected = [c.values[2] for c in CASES]
    assert _exactly(_plain(g.execute(script, atomic=True)), expected)
    assert _exactly(_plain(g.dry_run(script).result), expected)


def test_a_refusal_raises_with_the_general_help():
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Graph().execute("Fake(1).int(6, 1)")
    assert str(e.value).startswith(
        "Error: Argument mismatch for step 'Fake.int': expected lo <= hi, got int(6, 1)")
    assert e.value.help == "Check function call signature and argument types in script."


def test_lorem_keeps_to_the_run_string_limit():
    g = kw.Graph()
    g.set_limits(max_string_size=100)
    # Fake(1).lorem(100, 200) draws 157 bytes: the run may not hold them.
    with pytest.raises(kw.KnotwardenError) as e:
        g.execute("Fake(1).lorem(100, 200)")
    assert "script.max_string_size" in str(e.value)
    assert g.execute("Fake(1).lorem(10, 100)") == RefFake(1).lorem(10, 100)
    g.set_limits(max_string_size=0)
    assert len(g.execute("Fake(1).lorem(16777216, 16777216)")) == 16777216
