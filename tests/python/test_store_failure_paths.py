"""A store's files when they are not what they should be: an INTENT record
that cannot be read, a truncated single-file store."""

import json
import os
import subprocess
import sys

import pytest

from store_files import crc32c


INTENTS = [
    ('{"op": 5}', 'no "op"'),
    ("[1, 2]", "not a JSON object"),
    ("{} x", "unexpected text after the JSON value"),
    ('{"op": "dance"}', "unknown operation dance"),
]


@pytest.mark.parametrize("text,reason", INTENTS, ids=[t for t, _ in INTENTS])
def test_an_unreadable_intent_fails_the_open_with_nothing_done(kw, tmp_path, text, reason):
    path = str(tmp_path / "s")
    with kw.Store.create(path) as s:
        s.graph.execute('g.add_v("a").iterate()')
    with open(os.path.join(path, "INTENT"), "w") as f:
        f.write(text)
    before = tree(path)
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open(path)
    assert reason in str(e.value) and "INTENT" in str(e.value), str(e.value)
    assert tree(path) == before
    os.remove(os.path.join(path, "INTENT"))
    with kw.Store.open(path) as s:
        assert s.maintenance is None
        assert s.graph.execute("g.V().count()") == [1]


def tree(path):
    """Every file below `path` with its bytes, LOCK aside."""
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            if name != "LOCK":
                full = os.path.join(root, name)
                with open(full, "rb") as f:
                    out[os.path.relpath(full, path)] = f.read()
    return out


def prune_intent(files):
    """A prune's INTENT as the store writes it (docs/formats/store.md)."""
    body = '{"op":"prune","files":[%s],"started_at":0}' % ",".join('"%s"' % f for f in files)
    return body[:-1] + ',"crc32c":"%08x"}' % crc32c(body.encode())


def store_with_history(kw, path):
    """Snapshots at commits 0, 3 and 6, a WAL segment after each, and 9 commits."""
    with kw.Store.create(path, checkpoint_threshold=0) as s:
        for i in range(9):
            s.graph.execute('g.add_v("a").property("i", i).iterate()', {"i": i})
            if i in (2, 5):
                s.checkpoint()
    return sorted(os.listdir(os.path.join(path, "wal")))


@pytest.mark.parametrize("damage", ["flipped digit", "no checksum"])
def test_a_damaged_prune_plan_deletes_nothing(kw, tmp_path, damage):
    """A prune whose plan names the live WAL segment: one flipped bit in a
    digit of a written plan (its checksum no longer matches), or a plan
    without a checksum that names it (as an older build wrote them)."""
    path = str(tmp_path / "s")
    segments = store_with_history(kw, path)
    live = "wal/" + segments[-1]
    if damage == "flipped digit":
        first = "wal/" + segments[0]
        planned = prune_intent(["snapshots/00000000000000000000", first])
        # One bit of the first digit in which the removable segment's name
        # and the live one's differ, toward the live one.
        digit = next(i for i, (a, b) in enumerate(zip(first, live)) if a != b)
        at = planned.index(first) + digit
        text = planned[:at] + chr(ord(planned[at]) ^ 1) + planned[at + 1:]
        reason = "checksum does not match"
    else:
        text = '{"op":"prune","files":["snapshots/00000000000000000000","%s"],"started_at":0}' % live
        reason = "which the store still needs"
    with open(os.path.join(path, "INTENT"), "w") as f:
        f.write(text)
    before = tree(path)
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Store.open(path)
    assert reason in str(e.value), str(e.value)
    assert tree(path) == before
    os.remove(os.path.join(path, "INTENT"))
    with kw.Store.open(path) as s:
        assert s.maintenance is None and s.graph.execute("g.V().count()") == [9]


def test_a_sound_prune_plan_is_completed(kw, tmp_path):
    path = str(tmp_path / "s")
    segments = store_with_history(kw, path)
    with open(os.path.join(path, "INTENT"), "w") as f:
        f.write(prune_intent(["snapshots/00000000000000000000", "wal/" + segments[0]]))
    with kw.Store.open(path) as s:
        assert not os.path.exists(os.path.join(path, "wal", segments[0]))
        assert not os.path.exists(os.path.join(path, "INTENT"))
        assert s.graph.execute("g.V().count()") == [9]
        assert [x["commit_seq"] for x in s.snapshots()] == [3, 6]
        assert s.verify()["ok"]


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


REFUSED_COMMIT = r"""
import json, os, resource, signal, sys
import knotwarden as kw
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, target = sys.argv[1], sys.argv[2]
s = kw.Store.create(path, checkpoint_threshold=0)
g = s.graph
g.execute('g.add_v("kept").iterate()')
# The next write of the file fails (EFBIG): the commit's record never lands.
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + 16, resource.RLIM_INFINITY))
out = {}
try:
    g.execute('g.add_v("refused").iterate()')
    out["refused"] = False
except kw.CommitRejectedError:
    out["refused"] = True
labels = 'g.V().label().to_list()'
out["seen"] = [g.execute(labels), s.graph.execute(labels), g.execute(labels, atomic=True), g.dry_run(labels).result]
try:
    s.repair_to(target)
    out["repair"] = "succeeded"
except kw.KnotwardenError as e:
    out["repair"] = str(e)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
s.close()
with kw.Store.open(path) as again:
    out["reopened"] = again.graph.execute(labels)
print(json.dumps(out))
"""


def test_a_refused_commit_is_rolled_back_in_memory_and_a_repair_says_the_wal_failed(kw, tmp_path):
    """A commit whose WAL write fails raises CommitRejectedError and leaves
    no trace in any graph object; repair_to on the poisoned journal reports
    it instead of a repair that misses commits."""
    path, target = str(tmp_path / "s.kvault"), str(tmp_path / "r")
    run = subprocess.run([sys.executable, "-c", REFUSED_COMMIT, path, target], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["refused"]
    assert out["seen"] == [["kept"]] * 4, out["seen"]
    assert "poisoned" in out["repair"], out["repair"]
    assert not os.path.exists(target)
    assert out["reopened"] == ["kept"]


FAILED_GROUP = r"""
import itertools, json, os, resource, signal, sys, threading, time
import knotwarden as kw
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, atomic, slack = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
s = kw.Store.create(path, checkpoint_threshold=0)
acknowledged = [[] for _ in range(4)]
refusals = []

def write(t):
    g = s.graph
    for i in itertools.count():
        try:
            g.execute('g.add_v("item").property("t", t).property("i", i).iterate()', {"t": t, "i": i},
                      atomic=atomic)
        except kw.CommitRejectedError:
            refusals.append(t)
            return
        acknowledged[t].append(i)

writers = [threading.Thread(target=write, args=(t,)) for t in range(4)]
for w in writers:
    w.start()
while min(len(a) for a in acknowledged) < 20:
    time.sleep(0.001)
# Every write past here fails (EFBIG): the group whose records cross it is
# refused, with whatever group is in flight beside it or queued after it.
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + slack, resource.RLIM_INFINITY))
for w in writers:
    w.join()
group = 'g.v().has_label("item").group().by("t").by(__.values("i").fold()).next()'
out = {"acknowledged": acknowledged, "refusals": sorted(refusals),
       "seen": [s.graph.execute(group), s.graph.execute(group, atomic=True), s.graph.dry_run(group).result]}
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
s.close()
with kw.Store.open(path) as again:
    out["reopened"] = again.graph.execute(group)
print(json.dumps(out))
"""


@pytest.mark.parametrize("slack", [0, 200, 3000])
@pytest.mark.parametrize("atomic", [False, True], ids=["plain", "atomic"])
def test_a_failed_group_write_while_four_threads_commit_refuses_every_later_commit_and_keeps_the_acknowledged(
        kw, commit_folder, atomic, slack):
    """Four threads commit into a single-file store until a write of it
    fails part-way: on disk the next group may be written and synced beside
    the one that fails. Every thread is refused, and the graph (read plain,
    atomic and in a dry run) and the reopened store hold exactly the
    commits that were acknowledged."""
    path = str(commit_folder / "s.kvault")
    run = subprocess.run([sys.executable, "-c", FAILED_GROUP, path, str(int(atomic)), str(slack)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["refusals"] == [0, 1, 2, 3]
    expected = {str(t): a for t, a in enumerate(out["acknowledged"])}
    for where, seen in zip(["plain", "atomic", "dry run", "reopened"], out["seen"] + [out["reopened"]]):
        assert {t: sorted(v) for t, v in seen.items()} == expected, where
