"""Durable commits from 1 and 4 threads, side by side in one run (nothing
asserted):

- the machine's own limit: a loop of 4 KiB appends to a file, each followed
  by fdatasync, from one thread, and from four threads with a file each;
- the same limit for one file, as a journal meets it: 200-byte writes at
  growing offsets of one file laid out ahead, each followed by fdatasync,
  from one thread and from four (their syncs of the one file overlap, as
  two group syncs in flight would);
- Python's sqlite3 in WAL mode with synchronous=FULL, one INSERT per
  commit, from one connection and from four (one a thread, one database);
- a store's graph, 'g.add_v("x").property("n", i).iterate()' per execute,
  from one thread and from four threads with a store.graph object each (one
  store): commits of several threads share a sync.

Each round gives every contestant `seconds` of commits, cut into `slices`
short runs dealt out in turn (each contestant's first slice, then each
one's second, ..., the order reversed every other slice), so that a stall
of a disk shared with other work falls on all of them alike, not on the
one that happened to run then. A contestant's figure for the round is its
commits over its time in all its slices. The figures are commits per
second, min, median and best over the rounds; the ratios (four threads to
one of each side, the store to each peer) are taken per round (min and
median) and between the best runs.

Run with the release build's module:
    KW_BUILD=build/release scripts/kw-python bench/group_commit_bench.py [rounds] [seconds] [dir] [slices] [--allow-tmpfs]
The directory must be on the disk to measure. A directory in memory (tmpfs,
ramfs: /dev/shm, and /tmp on many systems) is refused: a sync there costs
nothing, so the figures say nothing of group commit, and the raw append
loops write as fast as memory takes them (gigabytes a round, held in RAM
until the run ends). --allow-tmpfs runs there all the same.
"""

import os
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

import knotwarden as kw

BLOCK = b"\x5a" * 4096
MEMORY_FILE_SYSTEMS = ("tmpfs", "ramfs")


def file_system_type(path):
    """The type of the file system `path` is on, from the mount table entry
    whose device is the one the path lives on (a later mount over the same
    point hides the earlier one, so the device decides, not the path), or
    None when the table does not tell."""
    dev = os.stat(path).st_dev
    wanted = f"{os.major(dev)}:{os.minor(dev)}"
    found = None
    try:
        with open("/proc/self/mountinfo", encoding="utf-8") as table:
            for line in table:
                fields = line.split()
                if len(fields) < 3 or fields[2] != wanted or " - " not in line:
                    continue
                found = line.split(" - ", 1)[1].split()[0]
    except OSError:
        return None
    return found


def run_threads(bodies, seconds):
    """Runs each body(stop) on its own thread for `seconds`; each returns
    how many commits it made. Answers the commits and the time taken."""
    stop = threading.Event()
    counts = [0] * len(bodies)

    def one(k):
        counts[k] = bodies[k](stop)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(len(bodies))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts), time.perf_counter() - start


class FdatasyncLoop:
    def __init__(self, d, n):
        self.fds = [os.open(os.path.join(d, f"sync{k}.bin"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
                    for k in range(n)]

    def body(self, fd):
        def run(stop):
            n = 0
            while not stop.is_set():
                os.write(fd, BLOCK)
                os.fdatasync(fd)
                n += 1
            return n
        return run

    def rate(self, seconds):
        return run_threads([self.body(fd) for fd in self.fds], seconds)

    def close(self):
        for fd in self.fds:
            os.close(fd)


class OneFileLoop:
    RECORD = b"\x5a" * 200

    def __init__(self, d, n):
        self.fd = os.open(os.path.join(d, f"onefile{n}.bin"), os.O_RDWR | os.O_CREAT, 0o644)
        self.size = 256 << 20
        os.posix_fallocate(self.fd, 0, self.size)
        os.fsync(self.fd)
        self.n = n
        self.offset = 0
        self.lock = threading.Lock()

    def body(self, stop):
        n = 0
        while not stop.is_set():
            with self.lock:
                at = self.offset
                self.offset = (self.offset + len(self.RECORD)) % self.size
            os.pwrite(self.fd, self.RECORD, at)
            os.fdatasync(self.fd)
            n += 1
        return n

    def rate(self, seconds):
        return run_threads([self.body] * self.n, seconds)

    def close(self):
        os.close(self.fd)


class Sqlite:
    def __init__(self, d, n):
        path = os.path.join(d, "s.db")
        first = sqlite3.connect(path, isolation_level=None)
        first.execute("PRAGMA journal_mode=WAL")
        first.execute("CREATE TABLE IF NOT EXISTS v (id INTEGER PRIMARY KEY, label TEXT, n INTEGER)")
        first.close()
        self.path = path
        self.n = n

    def body(self, stop_holder):
        def run(stop):
            db = sqlite3.connect(self.path, isolation_level=None, timeout=60, check_same_thread=False)
            db.execute("PRAGMA synchronous=FULL")
            n = 0
            while not stop.is_set():
                db.execute("INSERT INTO v (label, n) VALUES ('x', ?)", (n,))
                n += 1
            db.close()
            return n
        return run

    def rate(self, seconds):
        return run_threads([self.body(None) for _ in range(self.n)], seconds)

    def close(self):
        pass


class StoreGraph:
    def __init__(self, store, n):
        self.graphs = [store.graph for _ in range(n)]

    def body(self, g):
        def run(stop):
            n = 0
            while not stop.is_set():
                g.execute('g.add_v("x").property("n", n).iterate()', {"n": n})
                n += 1
            return n
        return run

    def rate(self, seconds):
        return run_threads([self.body(g) for g in self.graphs], seconds)

    def close(self):
        pass


def main():
    args = [a for a in sys.argv[1:] if a != "--allow-tmpfs"]
    allow_tmpfs = len(args) < len(sys.argv) - 1
    rounds = int(args[0]) if len(args) > 0 else 7
    seconds = float(args[1]) if len(args) > 1 else 1.0
    where = args[2] if len(args) > 2 else None
    slices = int(args[3]) if len(args) > 3 else 5
    place = where if where is not None else tempfile.gettempdir()
    if not os.path.isdir(place):
        print(f"group_commit_bench: {place} is not a directory", file=sys.stderr)
        sys.exit(2)
    kind = file_system_type(place)
    if kind in MEMORY_FILE_SYSTEMS and not allow_tmpfs:
        print(f"group_commit_bench: {place} is on a {kind} (in memory): its syncs cost nothing, so the figures "
              "would say nothing of group commit, and the append loops would fill memory with gigabytes. "
              "Give a directory on the disk to measure, or add --allow-tmpfs to run there anyway.",
              file=sys.stderr)
        sys.exit(2)
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(dir=where) as d:
        store = kw.Store.create(os.path.join(d, "store"))
        contestants = {
            "fdatasync 1": FdatasyncLoop(d, 1),
            "fdatasync 4": FdatasyncLoop(d, 4),
            "one file 1": OneFileLoop(d, 1),
            "one file 4": OneFileLoop(d, 4),
            "sqlite 1": Sqlite(d, 1),
            "sqlite 4": Sqlite(d, 4),
            "store.graph 1": StoreGraph(store, 1),
            "store.graph 4": StoreGraph(store, 4),
        }
        for c in contestants.values():  # files grown a first time
            c.rate(seconds / 4)
        rates = {name: [] for name in contestants}
        for r in range(rounds):
            commits = dict.fromkeys(contestants, 0)
            took = dict.fromkeys(contestants, 0.0)
            for s in range(slices):
                order = list(contestants.items())
                if (r * slices + s) % 2:
                    order.reverse()
                for name, c in order:
                    n, t = c.rate(seconds / slices)
                    commits[name] += n
                    took[name] += t
            for name in contestants:
                rates[name].append(commits[name] / took[name])
        for c in contestants.values():
            c.close()
        store.close()
    for name, rs in rates.items():
        print(f"{name:14s} min {min(rs):8.0f}  median {statistics.median(rs):8.0f}  best {max(rs):8.0f} commits/s"
              f"  rounds: {' '.join(f'{x:.0f}' for x in rs)}")

    def compare(label, ours, theirs):
        # Per round (the two ran in the same round) by min and median, and
        # the best run of each side over all rounds.
        ratios = [a / b for a, b in zip(ours, theirs)]
        print(f"{label}: min {min(ratios):.2f}x  median {statistics.median(ratios):.2f}x  "
              f"best/best {max(ours) / max(theirs):.2f}x")

    for side in ("fdatasync", "one file", "sqlite", "store.graph"):
        compare(f"{side:12s} 4 threads / 1", rates[side + " 4"], rates[side + " 1"])
    for n in ("1", "4"):
        for peer in ("fdatasync", "sqlite"):
            compare(f"store.graph / {peer} at {n}", rates["store.graph " + n], rates[peer + " " + n])
    print("load average before " + " ".join(f"{x:.2f}" for x in load_before) +
          ", after " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
