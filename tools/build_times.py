"""Summarises a log of scripts/kw-timed: CPU time summed over compiles and
links, an estimate of the wall time on two cores, the longest compiles and
every link step."""
import heapq
import sys
from pathlib import Path


def spread(compiles, cores: int) -> float:
    """The end of the compiles placed longest first on `cores` cores."""
    ends = [0.0] * cores
    for cpu, _, _ in sorted(compiles, reverse=True):
        heapq.heappush(ends, heapq.heappop(ends) + cpu)
    return max(ends)


def main() -> int:
    rows = []
    for line in Path(sys.argv[1]).read_text().splitlines():
        wall, user, system, out = line.split(" ", 3)
        rows.append((float(user) + float(system), float(wall), out))
    links = [r for r in rows if not r[2].endswith(".o")]
    compiles = [r for r in rows if r[2].endswith(".o")]
    total = sum(r[0] for r in rows)
    print(f"cpu: {total:.0f} s over {len(compiles)} compiles "
          f"({sum(r[0] for r in compiles):.0f} s) and {len(links)} links "
          f"({sum(r[0] for r in links):.0f} s); wall summed "
          f"{sum(r[1] for r in rows):.0f} s")
    # The compiles placed longest first on otherwise idle cores, then the
    # links one after another: the load of a shared machine left out, and the
    # order that dependencies force too, so it is a lower bound. With more
    # cores the longest compiles start to decide the end.
    link_cpu = sum(r[0] for r in links)
    for name, count in (("two", 2), ("six", 6)):
        print(f"{name}-core estimate: {(spread(compiles, count) + link_cpu) / 60:.1f} min")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    print(f"longest {count} compiles (cpu s, wall s):")
    for cpu, wall, out in sorted(compiles, reverse=True)[:count]:
        print(f"  {cpu:7.1f} {wall:7.1f}  {out}")
    print("links (cpu s, wall s):")
    for cpu, wall, out in sorted(links, reverse=True):
        print(f"  {cpu:7.1f} {wall:7.1f}  {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
