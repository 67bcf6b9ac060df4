"""A store's files when they are not what they should be: an INTENT record
that cannot be read, a truncated single-file store."""

import os

import pytest


INTENTS = [
    ('{"op": 5}', 'no "op"'),
    ("[1, 2]", "not a JSON object"),
    ("{} x", "unexpected text after the JSON value"),
    ('{"op": "dance"}', "unknown operation dance"),
]


@pytest.mark.parametrize("text,reason", INTENTS, ids=[t for t, _ in INTENTS])
def test_an_unreadable_intent_is_damage_and_keeps_the_store_read_only(kw, tmp_path, text, reason):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        s.graph.execute('g.add_v("a").iterate()')
    with open(os.path.join(path, "INTENT"), "w") as f:
        f.write(text)
    with kw.Store.open(path) as s:
        report = s.maintenance
        assert report is not None
        assert "DAMAGE INTENT" in report and reason in report, report
        assert "DAMAGE .:" not in report
        found = s.damage_found
        assert len(found) == 1 and found[0]["found_by"] == "open", found
        v = s.verify()
        assert not v["ok"] and any(p.startswith("INTENT:") and reason in p for p in v["problems"]), v
        with pytest.raises(kw.KnotwardenError):
            s.graph.execute('g.add_v("b").iterate()')
    assert open(os.path.join(path, "INTENT")).read() == text


@pytest.mark.parametrize("cut", [4096, 300])
def test_a_single_file_store_cut_after_a_clean_close_opens_in_maintenance_mode(kw, tmp_path, cut):
    path = str(tmp_path / "s.kvault")
    with kw.Store.create(path) as s:
        for i in range(5):
            s.graph.execute('g.add_v("a").property("n", n).iterate()', {"n": i})
    os.truncate(path, os.path.getsize(path) - cut)
    with kw.Store.open(path) as s:
        report = s.maintenance
        assert report is not None and "cut short" in report and "are lost" in report, report
        assert not s.verify()["ok"]
        with pytest.raises(kw.KnotwardenError):
            s.graph.execute('g.add_v("b").iterate()')


def test_refusal_texts_and_causes(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        s.graph.execute('g.add_v("a").iterate()')
        s.mark("m")
        with pytest.raises(kw.KnotwardenError) as e:
            s.mark("m")
        assert e.value.cause == "name_taken" and "already exists (at commit 1)" in str(e.value)
        with pytest.raises(kw.KnotwardenError) as e:
            s.attic_restore("")
        assert str(e.value).startswith("Error: Cannot use the attic entry:") and e.value.cause == "unknown_attic_entry"
        with pytest.raises(kw.KnotwardenError) as e:
            s.fork(str(tmp_path / "f"), time=1)
        assert "no snapshot at or before it" in str(e.value)
        assert not os.path.exists(tmp_path / "f") or os.listdir(tmp_path / "f") == []


def test_verify_reports_both_root_copies_damaged(kw, tmp_path):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        s.graph.execute('g.add_v("a").iterate()')
        for name in ("GRAPH", "GRAPH.copy"):
            f = os.path.join(path, name)
            if os.path.exists(f):
                b = bytearray(open(f, "rb").read())
                b[len(b) // 2] ^= 0xFF
                open(f, "wb").write(bytes(b))
        v = s.verify()
        assert not v["ok"] and any(p.startswith("GRAPH:") and "no valid GRAPH file" in p for p in v["problems"]), v


@pytest.mark.parametrize("content", [b"x", b"\0" * 20000, b"KNWDPACK" + b"\0" * 100])
def test_a_plain_file_is_not_a_store(kw, tmp_path, content):
    path = str(tmp_path / "file.kpack")
    with open(path, "wb") as f:
        f.write(content)
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open(path)
    assert "is not a Knotwarden store" in str(e.value) and "I/O error" not in str(e.value), str(e.value)
    assert open(path, "rb").read() == content


def test_garbage_after_the_last_record_of_a_single_file_store_is_a_torn_tail(kw, tmp_path):
    # What a power loss leaves on a disk whose torn sectors hold garbage: the
    # write in flight cut short after the last durable record.
    path = str(tmp_path / "s.kvault")
    with kw.Store.create(path) as s:
        for i in range(5):
            s.graph.execute('g.add_v("a").property("n", n).iterate()', {"n": i})
    size = os.path.getsize(path)
    with open(path, "ab") as f:
        f.write(bytes((0xA5 ^ ((i * 131 + 7) & 0xFF)) for i in range(700)))
    with kw.Store.open(path) as s:
        assert s.maintenance is None
        assert s.graph.execute("g.V().count()") == [5]
        s.graph.execute('g.add_v("b").iterate()')
        assert s.verify()["ok"]
    with kw.Store.open(path) as s:
        assert s.maintenance is None and s.graph.execute("g.V().count()") == [6]
    assert os.path.getsize(path) > size
