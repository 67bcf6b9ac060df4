"""A full backup beside a plain copy of the same store's files, in one run
and several rounds, on a store of 1M vertices and 10M edges
(KW_STORE_BENCH_DIVISOR=10 for a tenth) filled as bench/store_bench.py
fills it, then checkpointed and pruned so that it holds what a backup
copies. Each round takes, in turn:

- a plain copy: shutil.copytree of the store's folder, nothing synced (the
  kernel's page cache takes the bytes; what `cp -r` costs);
- a plain durable copy: the same copy, then every file and folder of it
  fsynced one after another (what a copy that survives a power loss costs);
- a full backup into a new folder (every byte checked in the store and in
  the copy, every file and folder of the copy durable before it returns).

Run with scripts/kw-python (KW_BUILD names the build; the release build by
default); KW_BACKUP_BENCH_ROUNDS rounds (5). KW_BACKUP_BENCH_STORE names a
store to use, filled there first when it does not exist yet and kept
(filling 1M/10M takes about ten minutes); otherwise everything is written
under a temporary folder in build/ and removed."""

import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import store_bench as sb  # noqa: E402
import store_history_bench as hb  # noqa: E402

kw = sb.kw
ROUNDS = max(1, int(os.environ.get("KW_BACKUP_BENCH_ROUNDS", "5")))


def sync_tree(path):
    for root, dirs, files in os.walk(path):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def prepare(store):
    if os.path.exists(store):
        return 0.0
    fill_s, _ = hb.timed(lambda: hb.fill(store))
    with kw.Store.open(store) as s:
        c = s.checkpoint()["commit_seq"]
        s.prune(c)
    return fill_s


def run(store, work):
    fill_s = prepare(store)
    size = hb.tree_bytes(store)
    filled = f", filled in {fill_s:.0f} s" if fill_s else ""
    print(f"store: {sb.VERTICES:,} vertices, {sb.EDGES:,} edges, {size / 2**20:.1f} MiB{filled}; "
          f"load {os.getloadavg()[0]:.1f}")
    plain, durable, backup = [], [], []
    written = 0
    s = kw.Store.open(store)
    try:
        for r in range(ROUNDS):
            target = os.path.join(work, f"plain-{r}")
            t, _ = hb.timed(lambda: shutil.copytree(store, target))
            plain.append(t)
            shutil.rmtree(target)
            start = time.perf_counter()
            shutil.copytree(store, target)
            sync_tree(target)
            durable.append(time.perf_counter() - start)
            shutil.rmtree(target)
            target = os.path.join(work, f"backup-{r}")
            t, report = hb.timed(lambda: s.backup(target))
            backup.append(t)
            written = report["bytes"]
            shutil.rmtree(target)
    finally:
        s.close()

    def fig(xs):
        return f"min {min(xs):.3f} s, median {statistics.median(xs):.3f} s"

    print(f"{ROUNDS} rounds; load {os.getloadavg()[0]:.1f}")
    print(f"plain copy, no sync ({size / 2**20:.1f} MiB): {fig(plain)}")
    print(f"plain copy, every file and folder synced: {fig(durable)}")
    print(f"full backup ({written / 2**20:.1f} MiB written): {fig(backup)}")
    print(f"backup / plain copy: {min(backup) / min(plain):.2f}x (min), "
          f"{statistics.median(backup) / statistics.median(plain):.2f}x (median); "
          f"backup / durable copy: {min(backup) / min(durable):.2f}x (min), "
          f"{statistics.median(backup) / statistics.median(durable):.2f}x (median)")


def main():
    kept = os.environ.get("KW_BACKUP_BENCH_STORE")
    base = sb.REPO / "build"
    with tempfile.TemporaryDirectory(dir=base) as d:
        run(kept or os.path.join(d, "store"), d)


if __name__ == "__main__":
    main()
