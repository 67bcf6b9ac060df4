"""Store history figures on a store of 1M vertices and 10M edges
(KW_STORE_BENCH_DIVISOR=10 for a tenth), filled as bench/store_bench.py
fills it, in one run: a plain sequential copy of the store's files beside a
full backup of it, an increment after 1% more edges, restoring that backup
and opening it, and repair_to of the store with one damaged chunk (time
and the process's peak resident memory before and after). Run with
scripts/kw-python (KW_BUILD names the build; the release build by
default). Everything is written under a temporary directory in build/."""

import os
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import store_bench as sb  # noqa: E402

kw = sb.kw


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def fill(path):
    """bench/store_bench.py's fill, with room for its batches of 100,000."""
    with kw.Store.create(path) as s:
        g = s.graph
        g.set_limits(max_operations=10**9)
        for lo in range(0, sb.VERTICES, sb.BATCH):
            g.execute(sb.FILL_VERTICES, {"lo": lo, "hi": min(lo + sb.BATCH, sb.VERTICES)}, atomic=True)
        for lo in range(0, sb.EDGES, sb.BATCH):
            g.execute(sb.FILL_EDGES, {"lo": lo, "hi": min(lo + sb.BATCH, sb.EDGES), "nv": sb.VERTICES}, atomic=True)


def main():
    base = sb.REPO / "build"
    with tempfile.TemporaryDirectory(dir=base) as d:
        store = os.path.join(d, "store")
        fill_s, _ = timed(lambda: fill(store))
        # A checkpoint and a prune, so that the store is what a backup
        # copies: one snapshot and the WAL after it.
        with kw.Store.open(store) as s:
            c = s.checkpoint()["commit_seq"]
            s.prune(c)
        size = tree_bytes(store)
        print(f"store: {sb.VERTICES:,} vertices, {sb.EDGES:,} edges, {size / 2**20:.1f} MiB (filled in {fill_s:.1f} s)")
        copy_s, _ = timed(lambda: shutil.copytree(store, os.path.join(d, "plain")))
        shutil.rmtree(os.path.join(d, "plain"))
        s = kw.Store.open(store)
        backup = os.path.join(d, "backup")
        full_s, full = timed(lambda: s.backup(backup))
        print(f"plain copy {copy_s:.2f} s ({size / 2**20:.1f} MiB); full backup {full_s:.2f} s "
              f"({full_s / copy_s:.2f}x), "
              f"{full['bytes'] / 2**20:.1f} MiB")
        g = s.graph
        g.set_limits(max_operations=10**9)
        extra = max(1, sb.EDGES // 100)
        for lo in range(0, extra, sb.BATCH):
            g.execute(sb.FILL_EDGES, {"lo": sb.EDGES + lo, "hi": sb.EDGES + min(lo + sb.BATCH, extra),
                                      "nv": sb.VERTICES}, atomic=True)
        inc_s, inc = timed(lambda: s.backup(backup))
        print(f"increment after {extra:,} more edges: {inc_s:.2f} s, {inc['bytes'] / 2**20:.2f} MiB "
              f"(tail {inc['tail_bytes']:,} bytes, {len(inc['segments_copied'])} segments)")
        s.close()
        restore_s, _ = timed(lambda: kw.Store.restore_backup(backup))
        open_s, restored = timed(lambda: kw.Store.open(backup))
        print(f"restore {restore_s * 1000:.1f} ms, open {open_s:.2f} s "
              f"(commit {restored.open_report()['commit_seq']})")
        restored.close()
        snaps = os.path.join(store, "snapshots")
        newest = os.path.join(snaps, sorted(os.listdir(snaps))[-1])
        seg = os.path.join(newest, sorted(n for n in os.listdir(newest) if n.startswith("v-"))[0])
        with open(seg, "r+b") as f:
            f.seek(os.path.getsize(seg) // 2)
            b = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([b[0] ^ 0x20]))
        before = peak_mib()
        damaged = kw.Store.open(store)
        repair_s, r = timed(lambda: damaged.repair_to(os.path.join(d, "repaired")))
        print(f"repair_to with one damaged chunk: {repair_s:.2f} s, commit {r['commit_seq']}, "
              f"lossless {r['lossless']}; peak RSS {before:.0f} MiB before the open, {peak_mib():.0f} MiB after")
        damaged.close()


if __name__ == "__main__":
    main()
