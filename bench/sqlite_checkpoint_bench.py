"""SQLite's WAL checkpoint on the shape of the checkpoint merge bench
(checkpoint_merge_bench.cpp), the yardstick beside a store's checkpoint:
N vertices and 10N edges (ids "v<i>" and "e<i>", a label and an integer
"n", edge ends from the same multiplicative walk), loaded in transactions
of 100,000 rows into a WAL database with automatic checkpoints off and
synchronous=FULL; then `PRAGMA wal_checkpoint(TRUNCATE)` timed after the
load, and again after "n" was set on 1% of the vertices and of the edges
in one id range from the middle (the bench's hot range).

    python3 bench/sqlite_checkpoint_bench.py [N]   (default 1,000,000)

The database goes to KW_CHECKPOINT_BENCH_DIR (default
build/checkpoint-bench) and is removed after; nothing is asserted.
"""

import os
import shutil
import sqlite3
import sys
import time

UNIT = 100_000


def main():
    vertices = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    edges = 10 * vertices
    directory = os.path.join(os.environ.get("KW_CHECKPOINT_BENCH_DIR", "build/checkpoint-bench"), "sqlite")
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    db = sqlite3.connect(os.path.join(directory, "graph.db"), isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA wal_autocheckpoint=0")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE v (id TEXT PRIMARY KEY, label TEXT, n INTEGER) WITHOUT ROWID")
        db.execute("CREATE TABLE e (id TEXT PRIMARY KEY, label TEXT, src TEXT, dst TEXT, n INTEGER) WITHOUT ROWID")
        for start in range(0, vertices, UNIT):
            db.execute("BEGIN")
            db.executemany("INSERT INTO v VALUES (?, 'v', ?)",
                           (("v%d" % i, i) for i in range(start, min(vertices, start + UNIT))))
            db.execute("COMMIT")
        for start in range(0, edges, UNIT):
            db.execute("BEGIN")
            db.executemany("INSERT INTO e VALUES (?, 'e', ?, ?, ?)",
                           (("e%d" % i, "v%d" % (i % vertices), "v%d" % ((i * 7919) % vertices), i)
                            for i in range(start, min(edges, start + UNIT))))
            db.execute("COMMIT")
        wal = os.path.join(directory, "graph.db-wal")
        wal_bytes = os.path.getsize(wal)
        t0 = time.perf_counter()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
        after_load = time.perf_counter() - t0
        for table, n in (("v", vertices), ("e", edges)):
            first, last = n // 2, n // 2 + n // 100
            for start in range(first, last, UNIT):
                db.execute("BEGIN")
                db.executemany("UPDATE %s SET n = ? WHERE id = ?" % table,
                               ((-i, "%s%d" % (table, i)) for i in range(start, min(last, start + UNIT))))
                db.execute("COMMIT")
        changed_wal_bytes = os.path.getsize(wal)
        t0 = time.perf_counter()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
        after_changes = time.perf_counter() - t0
        size = os.path.getsize(os.path.join(directory, "graph.db"))
    finally:
        db.close()
        shutil.rmtree(directory, ignore_errors=True)
    print("sqlite %s, %d vertices / %d edges, database %.1f MiB" % (sqlite3.sqlite_version, vertices, edges,
                                                                    size / 1048576))
    print("wal_checkpoint(TRUNCATE) after the load (WAL %.1f MiB): %.2f s" % (wal_bytes / 1048576, after_load))
    print("wal_checkpoint(TRUNCATE) after 1%% changes in one range (WAL %.1f MiB): %.2f s"
          % (changed_wal_bytes / 1048576, after_changes))


if __name__ == "__main__":
    main()
