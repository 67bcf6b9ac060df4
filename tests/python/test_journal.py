"""graph.start_journal, graph.mark and Graph.recover as a user meets them,
with a crash test: a child commits in a loop and is killed at random
moments, and recovery must give exactly the acknowledged commits (or one
more). KW_CRASH_RUNS sets the runs per case (a few by default)."""

import json
import os
import random
import subprocess
import sys
import time

import pytest

import knotwarden as kw


def numbers(g):
    return sorted(g.execute('g.V().has_label("x").values("n").to_list()'))


def test_snapshot_journal_marks_and_targets(tmp_path):
    g = kw.Graph()
    g.execute('g.add_v("x").property("n", 0).iterate()')
    snapshot = str(tmp_path / "g.kpack")
    g.save(snapshot)
    journal = str(tmp_path / "g.journal")
    g.start_journal(journal)
    assert os.path.getsize(journal) == 64
    for i in range(1, 4):
        g.execute(f'g.add_v("x").property("n", {i}).iterate()')
    m = g.mark("three")
    assert list(m) == ["name", "commit_seq", "time"]
    assert m["name"] == "three" and m["commit_seq"] == 4
    g.execute('g.add_v("x").property("n", 4).iterate()')
    with pytest.raises(kw.KnotwardenError, match="the mark 'three' already exists in this journal"):
        g.mark("three")
    at_mark_time = m["time"]
    del g

    back, report = kw.Graph.recover(snapshot, [journal])
    assert numbers(back) == [0, 1, 2, 3, 4]
    assert list(report) == ["snapshot_commit_seq", "commit_seq", "commits_replayed", "marks", "torn_tail",
                            "reached_end"]
    assert report == {"snapshot_commit_seq": 1, "commit_seq": 5, "commits_replayed": 4, "marks": ["three"],
                      "torn_tail": None, "reached_end": True}
    cases = [({"commit_seq": 2}, [0, 1]), ({"mark": "three"}, [0, 1, 2, 3]), ({"time": at_mark_time}, [0, 1, 2, 3]),
             ({"commit_seq": 1}, [0])]
    for target, expected in cases:
        back, report = kw.Graph.recover(snapshot, (journal,), **target)
        assert numbers(back) == expected, target
        assert report["reached_end"] is False, target
    # Without the snapshot the journal alone does not start at commit 1.
    with pytest.raises(kw.KnotwardenError, match="expected commit 1, found commit 2"):
        kw.Graph.recover(None, [journal])
    with pytest.raises(kw.KnotwardenError, match="Recovery target commit 9 not reached: the journals end at commit 5"):
        kw.Graph.recover(snapshot, [journal], commit_seq=9)
    # A recovered graph has no journal: a new one starts where it stands.
    back, _ = kw.Graph.recover(snapshot, [journal])
    with pytest.raises(kw.KnotwardenError, match="no journal is registered on this graph"):
        back.mark("x")


def test_durability_argument():
    g = kw.Graph()
    cases = [
        ("EVERY_COMMIT", ValueError, 'durability must be "every_commit", "os" or seconds, got "EVERY_COMMIT"'),
        ("o\"s", ValueError, 'got "o\\\\"s"'),
        (-1, ValueError, "durability seconds must be a non-negative number"),
        (float("nan"), ValueError, "durability seconds must be a non-negative number"),
        ([1], TypeError, "durability must be a str or a number of seconds"),
    ]
    for value, error, text in cases:
        with pytest.raises(error, match=text):
            g.start_journal("/nonexistent-dir/never-created", durability=value)


@pytest.mark.parametrize("durability", [None, "every_commit", "os", 0, 0.5, 2])
def test_every_durability_records_every_commit(tmp_path, durability):
    journal = str(tmp_path / "j")
    g = kw.Graph()
    g.start_journal(journal, durability=durability)
    for i in range(3):
        g.execute(f'g.add_v("x").property("n", {i}).iterate()')
    del g
    back, report = kw.Graph.recover(None, [journal])
    assert numbers(back) == [0, 1, 2]
    assert report["torn_tail"] is None


def test_start_refusals(tmp_path):
    existing = tmp_path / "old.journal"
    existing.write_bytes(b"commits of an earlier run")
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError, match="cannot create '.*old.journal': the file exists and is not empty"):
        g.start_journal(str(existing))
    assert existing.read_bytes() == b"commits of an earlier run"
    first = str(tmp_path / "first")
    g.start_journal(first)
    with pytest.raises(kw.KnotwardenError, match="a second journal on one graph"):
        g.start_journal(str(tmp_path / "second"))
    with pytest.raises(kw.KnotwardenError, match="a second journal on one graph"):
        g.start_journal(first)
    assert not (tmp_path / "second").exists()
    with pytest.raises(kw.KnotwardenError, match="cannot create"):
        kw.Graph().start_journal(str(tmp_path / "missing" / "j"))


def test_mark_refusals(tmp_path):
    g = kw.Graph()
    with pytest.raises(kw.KnotwardenError, match="no journal is registered on this graph"):
        g.mark("m")
    g.start_journal(str(tmp_path / "j"))
    for name in ("", "x" * 256):
        with pytest.raises(kw.KnotwardenError, match="a mark name must have 1 to 255 bytes"):
            g.mark(name)
    assert g.mark("x" * 255)["commit_seq"] == 0


def test_script_mark_and_its_refusal_inside_a_unit(tmp_path):
    g = kw.Graph()
    g.start_journal(str(tmp_path / "j"))
    g.execute('g.add_v("x").property("n", 0).iterate()')
    m = g.execute('g.mark("from-a-script")')
    assert m["name"] == "from-a-script" and m["commit_seq"] == 1
    refusal = "a mark cannot be set while a unit \\(a traversal or a transaction\\) is open"
    with pytest.raises(kw.KnotwardenError, match=refusal):
        g.execute('g.add_v("x").iterate(); g.mark("inside")', atomic=True)
    assert g.execute('g.V().count().next()') == 1
    with pytest.raises(kw.KnotwardenError, match=refusal):
        g.dry_run('g.mark("dry")')


def test_recover_arguments(tmp_path):
    empty, report = kw.Graph.recover(None, [])
    assert empty.execute("g.V().count().next()") == 0
    assert report["commits_replayed"] == 0 and report["reached_end"] is True
    with pytest.raises(TypeError, match="journals"):
        kw.Graph.recover(None, "a.journal")
    with pytest.raises(TypeError, match="journals"):
        kw.Graph.recover(None, [1])
    with pytest.raises(ValueError, match="give at most one of commit_seq, time and mark"):
        kw.Graph.recover(None, [str(tmp_path / "never-read")], commit_seq=1, mark="m")
    with pytest.raises(kw.KnotwardenError, match="^Error: cannot open '.*missing.journal'"):
        kw.Graph.recover(None, [str(tmp_path / "missing.journal")])


def test_damage_names_the_journal_and_newer_versions_stay_as_they_are(tmp_path):
    journal = tmp_path / "j"
    g = kw.Graph()
    g.start_journal(str(journal))
    for i in range(3):
        g.execute(f'g.add_v("x").property("n", {i}).iterate()')
    del g
    good = journal.read_bytes()
    damaged = bytearray(good)
    damaged[64 + 30] ^= 0x20  # inside the first record, two records follow
    journal.write_bytes(bytes(damaged))
    with pytest.raises(kw.KnotwardenError, match="Corrupt journal 0 at byte 64: record of commit 1: checksum mismatch"):
        kw.Graph.recover(None, [str(journal)])
    newer = bytearray(good)
    newer[8:12] = (2).to_bytes(4, "little")
    import binascii  # noqa: F401 - the checksum is recomputed below
    newer[60:64] = crc32c(bytes(newer[:60])).to_bytes(4, "little")
    journal.write_bytes(bytes(newer))
    with pytest.raises(kw.KnotwardenError, match="Unsupported format version 2 of the journal 0"):
        kw.Graph.recover(None, [str(journal)])
    assert journal.read_bytes() == bytes(newer)


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


CHILD = r"""
import os
import sys
import knotwarden as kw
path, durability, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
g = kw.Graph()
g.start_journal(path, durability=durability)
print("started", flush=True)
body = os.urandom(size // 2).hex()  # does not compress away
i = 0
while True:
    if size:
        g.execute('g.add_v("x").property("n", n).property("body", body).iterate()', {"n": i, "body": body})
    else:
        g.execute(f'g.add_v("x").property("n", {i}).iterate()')
    print(i, flush=True)
    i += 1
"""


def crash_runs():
    return int(os.environ.get("KW_CRASH_RUNS", "12"))


@pytest.mark.parametrize("durability,size", [("every_commit", 0), ("every_commit", 1 << 20), ("os", 0)])
def test_a_killed_process_loses_no_acknowledged_commit(tmp_path, durability, size, fork_helper):
    rng = random.Random(f"{durability}-{size}")
    for run in range(crash_runs()):
        journal = str(tmp_path / f"run{run}.journal")
        child = fork_helper.start(CHILD, ["child", journal, durability, str(size)])
        assert child.stdout.readline().strip() == "started"
        time.sleep(rng.uniform(0.0, 0.4))
        child.kill()
        out = child.stdout.read()
        child.stdout.close()
        printed = [int(line) for line in out.split()]
        acknowledged = printed[-1] + 1 if printed else 0
        back, report = kw.Graph.recover(None, [journal])
        got = numbers(back)
        assert got == list(range(len(got))), f"run {run}: a gap"
        assert len(got) in (acknowledged, acknowledged + 1), f"run {run}: {len(got)} vs {acknowledged}"
        os.remove(journal)


REFUSED_COMMIT = r"""
import json, os, resource, signal, sys
import knotwarden as kw
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
snapshot, journal, durability = sys.argv[1], sys.argv[2], sys.argv[3]
if durability[0].isdigit():
    durability = float(durability)
g = kw.Graph()
g.execute('g.add_v("kept").iterate()')
g.save(snapshot)
g.start_journal(journal, durability=durability)
# The journal holds its header alone: the first record grows the file,
# and that write fails (EFBIG).
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(journal) + 16, resource.RLIM_INFINITY))
out = {"refused": []}
for script in ('g.add_v("refused").iterate()', 'g.add_v("after").iterate()'):
    try:
        g.execute(script)
        out["refused"].append(False)
    except kw.CommitRejectedError:
        out["refused"].append(True)
labels = 'g.V().label().to_list()'
out["seen"] = [g.execute(labels), g.execute(labels, atomic=True), g.dry_run(labels).result]
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
del g
back, report = kw.Graph.recover(snapshot, [journal])
out["recovered"] = back.execute(labels)
print(json.dumps(out))
"""


@pytest.mark.parametrize("durability", ["every_commit", "os", "0.05"])
def test_a_refused_commit_is_rolled_back_in_memory(tmp_path, durability):
    """A commit whose journal write fails raises CommitRejectedError and
    leaves no trace in the graph, which holds what recovery gives; the
    stopped journal refuses the next commit too."""
    snapshot, journal = str(tmp_path / "g.kpack"), str(tmp_path / "g.journal")
    run = subprocess.run([sys.executable, "-c", REFUSED_COMMIT, snapshot, journal, durability],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["refused"] == [True, True]
    assert out["seen"] == [["kept"]] * 3, out["seen"]
    assert out["recovered"] == ["kept"]
