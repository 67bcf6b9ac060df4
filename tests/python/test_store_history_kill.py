"""A process killed with SIGKILL at random moments of a backup (full,
incremental and from memory), a rollback to a mark and an attic restore: the store reopens
and verifies, holding every acknowledged commit and exactly the state the
last acknowledged operation left (or the one in flight, whole); every
backup taken, restored from a copy, opens at a state the store had."""

import os
import random
import shutil
import textwrap
import time

# Each operation is announced before it starts ("? ...") and acknowledged
# when it returns; the parent keeps the state each one leaves.
HISTORY_CHILD = textwrap.dedent("""
    import os, sys
    import knotwarden as kw
    path, backups, base = sys.argv[1], sys.argv[2], int(sys.argv[3])
    out = sys.stdout
    s = kw.Store.open(path)
    out.write("open\\n")
    g = s.graph
    target = os.path.join(backups, str(base))
    i = base
    while True:
        out.write(f"c? {i}\\n")
        g.execute('g.add_v("item").property("n", n).iterate()', {"n": i})
        out.write(f"c {i}\\n")
        if i % 4 == 1:
            out.write(f"b? {target}\\n")
            r = s.backup(target)
            out.write(f"b {target} {r['commit_seq']}\\n")
        if i % 9 == 2:
            s.mark(f"m{i}")
            out.write(f"m m{i}\\n")
        if i % 9 == 5:
            out.write(f"r? m{i - 3}\\n")
            entry = s.rollback(mark=f"m{i - 3}")["attic"]
            out.write("r\\n")
            out.write("a?\\n")
            s.attic_restore(entry)
            out.write("a\\n")
        if i % 13 == 0:
            s.checkpoint()
        i += 1
""")


def _numbers(store):
    return frozenset(store.graph.execute('g.v().values("n").to_list()'))


def _check_backup(kw, tmp_path, target, allowed):
    """A copy of the backup restored and opened: one of the allowed states."""
    copy = str(tmp_path / "restored")
    shutil.rmtree(copy, ignore_errors=True)
    if not os.path.exists(target):
        assert None in allowed, target
        return
    shutil.copytree(target, copy)
    try:
        kw.Store.restore_backup(copy)
    except kw.KnotwardenError:
        # Only a full backup cut short is no backup at all.
        assert None in allowed, target
        return
    with kw.Store.open(copy) as b:
        assert b.verify()["ok"]
        assert _numbers(b) in allowed, (target, sorted(_numbers(b))[-3:])


def test_sigkill_during_backups_rollbacks_and_attic_restores(kw, tmp_path, fork_helper):
    runs = int(os.environ.get("KW_HISTORY_KILL_RUNS", "24"))
    rng = random.Random(72)
    path = str(tmp_path / "s")
    backups = tmp_path / "backups"
    backups.mkdir()
    kw.Store.create(path).close()
    state = frozenset()
    for run in range(runs):
        base = (run + 1) * 900  # a multiple of 9: every rollback finds its mark in its own run
        child = fork_helper.start(HISTORY_CHILD, ["history_child", path, str(backups), str(base)])
        reader = child.stdout
        # Killed inside an operation of a kind chosen by the seed, at a
        # moment after it was announced.
        word, nth = rng.choice(["b?", "b?", "r?", "a?", "c?"]), rng.choice([1, 2, 3])
        lines = []
        while nth > 0:
            line = reader.readline()
            if not line:
                break
            lines.append(line)
            nth -= line.startswith(word + " ") or line == word + "\n"
        time.sleep(rng.random() * 0.004)
        child.kill()
        lines += reader.readlines()
        reader.close()

        # The model: the state after the last acknowledged operation, the
        # one the operation in flight would leave, and each backup's.
        at_mark = {}
        before_rollback = None
        pending = None
        backup_states = []  # (target, allowed states)
        backup_pending = None
        for line in lines:
            word, *rest = line.split()
            if word == "c?":
                pending = state | {int(rest[0])}
            elif word == "c":
                state = state | {int(rest[0])}
                pending = None
            elif word == "m":
                at_mark[rest[0]] = state
            elif word == "r?":
                before_rollback = state
                pending = at_mark[rest[0]]
            elif word == "r":
                state, pending = pending, None
            elif word == "a?":
                pending = before_rollback
            elif word == "a":
                state, pending = pending, None
            elif word == "b?":
                last = backup_states[-1][1] if backup_states else {None}
                backup_pending = (rest[0], set(last) | {state})
            elif word == "b":
                backup_states.append((rest[0], {state}))
                backup_pending = None
        with kw.Store.open(path) as s:
            assert s.verify()["ok"], run
            seen = _numbers(s)
            assert seen == state or seen == pending, (run, sorted(seen ^ state)[:5])
            state = seen
        if backup_pending:
            _check_backup(kw, tmp_path, *backup_pending)
        elif backup_states:
            _check_backup(kw, tmp_path, *backup_states[-1])


# A store whose older snapshot is damaged ("continue": it goes on
# committing) backed up from memory, an increment every third commit.
MEMORY_CHILD = textwrap.dedent("""
    import sys
    import knotwarden as kw
    path, target, base = sys.argv[1], sys.argv[2], int(sys.argv[3])
    out = sys.stdout
    s = kw.Store.open(path)
    assert not s.verify()["ok"]
    out.write("open\\n")
    g = s.graph
    i = base
    while True:
        out.write(f"c? {i}\\n")
        g.execute('g.add_v("item").property("n", n).iterate()', {"n": i}, atomic=True)
        out.write(f"c {i}\\n")
        if i % 3 == 0:
            out.write("b?\\n")
            r = s.backup(target, from_memory=True)
            out.write(f"b {r['commit_seq']}\\n")
        i += 1
""")


def test_sigkill_during_increments_from_memory(kw, tmp_path, fork_helper):
    """Each reopen of the backup's copy, restored, is the graph at the last
    acknowledged increment or at the one in flight."""
    runs = int(os.environ.get("KW_HISTORY_KILL_RUNS", "24")) // 2
    rng = random.Random(112)
    path, target = str(tmp_path / "s"), str(tmp_path / "b")
    with kw.Store.create(path, on_damage="continue") as s:
        for n in range(1, 6):
            s.graph.execute('g.add_v("item").property("n", n).iterate()', {"n": n})
        s.checkpoint()
        s.graph.execute('g.add_v("item").property("n", 6).iterate()')
        s.checkpoint()
    snap = os.path.join(path, "snapshots", "%020d" % 5)
    seg = os.path.join(snap, sorted(n for n in os.listdir(snap) if n.startswith("v-"))[0])
    data = bytearray(open(seg, "rb").read())
    data[len(data) // 2] ^= 0x10
    open(seg, "wb").write(bytes(data))
    with kw.Store.open(path) as s:
        assert not s.verify()["ok"]
        assert s.backup(target, from_memory=True)["commit_seq"] == 6
    state = frozenset(range(1, 7))
    backed_up = {state}
    for run in range(runs):
        base = (run + 1) * 1000
        child = fork_helper.start(MEMORY_CHILD, ["memory_child", path, target, str(base)])
        reader = child.stdout
        nth = rng.choice([1, 2, 3])
        lines = []
        while nth > 0:
            line = reader.readline()
            if not line:
                break
            lines.append(line)
            nth -= line == "b?\n"
        time.sleep(rng.random() * 0.004)
        child.kill()
        lines += reader.readlines()
        reader.close()
        allowed = set(backed_up)
        pending = None
        for line in lines:
            word, *rest = line.split()
            if word == "c?":
                pending = state | {int(rest[0])}
            elif word == "c":
                state, pending = state | {int(rest[0])}, None
            elif word == "b?":
                allowed = set(backed_up) | {state}
            elif word == "b":
                backed_up = {state}
                allowed = set(backed_up)
        with kw.Store.open(path) as s:
            seen = _numbers(s)
            assert seen == state or seen == pending, (run, sorted(seen ^ state)[:5])
            state = seen
        _check_backup(kw, tmp_path, target, allowed)
        # What the cut increment left is finished or undone by the next one.
        backed_up = allowed
