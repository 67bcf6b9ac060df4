"""Compression rules from Python: the four methods, what a failed atomic run
and a dry run leave, a round trip through a snapshot, and a random
differential run through scripts against a graph without rules."""

import random

import pytest

import knotwarden as kw

from graph_dump import elements

WORDS = ["graph ", "vertex ", "edge ", "label ", "property ", "value ", "rule ", "path "]


def prose(n, seed=0):
    out = []
    i = seed
    while sum(map(len, out)) < n:
        out.append(WORDS[(i * 7 + i // 3) % len(WORDS)])
        i += 1
    return "".join(out)[:n]


def noise(n, rng):
    return "".join(chr(rng.randrange(0x21, 0x7F)) for _ in range(n))


def test_the_methods_and_their_defaults():
    g = kw.Graph()
    assert g.define_compression("cv", "person", "details.cv") is None
    [rule] = g.compressions()
    assert rule == {"name": "cv", "element": "vertex", "label": "person", "path": "$.details.cv",
                    "codec": "lz4", "min_bytes": 256, "dictionary": True, "compressed_values": 0,
                    "plain_bytes": 0, "stored_bytes": 0, "dictionary_bytes": 0}
    text = prose(3000)
    g.execute('g.add_v("person").property(T.id, "p").property("details", #{cv: t}).iterate()', {"t": text})
    assert g.execute('g.v("p").values("details").next()') == {"cv": text}
    [rule] = g.compressions()
    assert rule["compressed_values"] == 1 and rule["plain_bytes"] == 3000
    assert rule["stored_bytes"] < 1000
    assert g.recompress("cv") is None
    assert g.compressions()[0]["dictionary_bytes"] == 1024
    assert g.drop_compression("cv") is True
    assert g.drop_compression("cv") is False
    assert g.execute('g.memory_usage()["compressed_values"]') == 0
    with pytest.raises(kw.KnotwardenError, match="There is no compression named 'cv'"):
        g.recompress("cv")
    g.define_compression("w", "knows", "why", element="edge", min_bytes=16, dictionary=False)
    assert g.compressions()[0]["element"] == "edge" and g.compressions()[0]["dictionary"] is False
    with pytest.raises(kw.KnotwardenError, match='expected codec|expected element "vertex" or "edge"'):
        g.define_compression("x", "a", "p", element="Edge")
    with pytest.raises(TypeError, match="min_bytes"):
        g.define_compression("x", "a", "p", min_bytes="big")
    with pytest.raises(kw.PermissionDeniedError):
        g.define_compression("x", "a", "p", policy=kw.AccessPolicy.read_only())
    assert g.compressions(policy=kw.AccessPolicy.read_only())[0]["name"] == "w"


def seeded_graph():
    g = kw.Graph()
    for i in range(20):
        g.execute('g.add_v(l).property(T.id, id).property("cv", cv).property("bio", bio).iterate()',
                  {"l": "person" if i % 2 else "robot", "id": f"p{i}", "cv": prose(400 + 13 * i, i),
                   "bio": prose(300, i + 3)})
    g.define_compression("cv", "person", "cv", min_bytes=64)
    g.define_compression("bio", "robot", "bio", min_bytes=64, dictionary=False)
    return g


def figures(g):
    return (g.compressions(), g.execute("g.memory_usage()"), elements(g))


FAILING = """
g.define_compression(#{name: "cv", label: "robot", path: "cv", min_bytes: 100});
g.drop_compression("bio");
g.define_compression(#{name: "bio", label: "person", path: "bio", min_bytes: 32});
g.v("p1").property("cv", long_text).iterate();
g.v("p2").add_label("person").iterate();
g.v("p3").drop().iterate();
throw "stop";
"""


def test_a_failed_atomic_run_leaves_rules_dictionaries_and_values_as_they_were():
    g = seeded_graph()
    before = figures(g)
    with pytest.raises(kw.KnotwardenError, match="stop"):
        g.execute(FAILING, {"long_text": prose(900, 4)}, atomic=True)
    assert figures(g) == before


def test_a_dry_run_hands_back_the_rule_and_keeps_the_graph():
    g = seeded_graph()
    before = figures(g)
    r = g.dry_run('g.define_compression(#{name: "extra", label: "person", path: "bio"}); g.drop_compression("cv")')
    assert figures(g) == before
    text = repr(r.changes)
    assert "extra" in text and "compression" in text


def test_a_snapshot_load_compresses_again_with_fresh_dictionaries(tmp_path):
    g = seeded_graph()
    g.recompress("cv")
    path = str(tmp_path / "g.kpack")
    g.save(path)
    loaded = kw.Graph.load(path)
    assert loaded.compressions() == g.compressions()
    assert elements(loaded) == elements(g)
    assert loaded.compressions()[0]["compressed_values"] > 0


# One random script step, as text and parameters; `rules` only on the graph
# that has them.
def random_step(rng, ids, next_id):
    key = rng.choice(["t", "u"])
    label = rng.choice(["A", "B", "C"])
    pick = rng.randrange(4)
    if pick == 0:
        value = noise(rng.randrange(20, 300), rng)
    elif pick == 1:
        value = prose(rng.randrange(0, 80))
    else:
        value = prose(rng.randrange(40, 1500), rng.randrange(50))
    shape = rng.randrange(5)
    if shape == 0:
        expr = "#{t: v, n: 7}"
    elif shape == 1:
        expr = "[v]"
    else:
        expr = "v"
    op = rng.randrange(9) if ids else 0
    if op <= 1:
        return (f'g.add_v("{label}").property(T.id, "n{next_id}").property("{key}", {expr}).iterate()',
                {"v": value}, True)
    target = rng.choice(ids)
    if op <= 3:
        return f'g.v("{target}").property("{key}", {expr}).iterate()', {"v": value}, False
    if op == 4:
        return f'g.v("{target}").add_label("{label}").iterate()', {}, False
    if op == 5:
        return f'g.v("{target}").drop_label("{label}").iterate()', {}, False
    if op == 6:
        return f'g.v("{target}").properties("{key}").drop().iterate()', {}, False
    if op == 7:
        return f'g.v("{target}").drop().iterate()', {}, False
    return f'g.v("{target}").property("{key}", {expr}).iterate(); throw "undo"', {"v": value}, False


def random_rule_change(rng):
    name = f"r{rng.randrange(4)}"
    pick = rng.randrange(4)
    if pick == 0:
        return f'g.drop_compression("{name}")'
    if pick == 1:
        return f'g.recompress("{name}")'
    path = rng.choice(["t", "u", "t.t", "u.t"])
    return (f'g.define_compression(#{{name: "{name}", label: "{rng.choice("ABC")}", path: "{path}", '
            f'min_bytes: {rng.randrange(16, 400)}, dictionary: {rng.choice(["true", "false"])}}})')


def run_random_scripts(seed):
    rng = random.Random(seed)
    with_rules, without = kw.Graph(), kw.Graph()
    ids, next_id = [], 0
    for _ in range(120):
        if rng.randrange(5) == 0:
            try:
                with_rules.execute(random_rule_change(rng))
            except kw.KnotwardenError:
                pass  # a conflicting rule or an unknown name
            continue
        script, params, adds = random_step(rng, ids, next_id)
        atomic = rng.randrange(3) == 0
        outcomes = []
        for g in (with_rules, without):
            try:
                g.execute(script, params, atomic=atomic)
                outcomes.append(True)
            except kw.KnotwardenError:
                outcomes.append(False)
        assert outcomes[0] == outcomes[1]
        if adds and outcomes[0]:
            next_id += 1
        ids = without.execute("g.v().id().to_list()")
    assert elements(with_rules) == elements(without), f"seed {seed}"
    assert without.execute('g.memory_usage()["compressed_values"]') == 0
    return with_rules.execute('g.memory_usage()["compressed_values"]')


def test_random_scripts_read_back_as_on_a_graph_without_rules():
    compressed = sum(run_random_scripts(seed) for seed in range(6))
    # Values were compressed: the comparison is not of plain graphs only.
    assert compressed > 6
