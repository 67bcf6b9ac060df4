// SyncPlaces: where a journal's shared syncs end soonest, and which of the
// waiters looking for a group's sync could run it there. Part of the
// journal writer (journal_writer.cpp), whose group keeps one under its
// mutex; not thread-safe by itself.
//
// A device whose completions all reach one processor (a single interrupt
// queue, as on many virtual disks) answers a sync issued from that
// processor without a wake of another, often halted, processor at each of
// the sync's requests: 40-50 us of a 120 us sync on such a disk. A single
// committing thread drifts there by itself (the wakes of its syncs come
// from there), but among several the one whose record completes a group
// is anywhere. So each shared sync's time is kept by the processor it ran
// on, waiting threads say where they look from, and the waiter about to
// run a sync asks for a looking waiter of the same records on a clearly
// faster processor, to hand the sync to. Where every processor syncs alike
// (a device with a queue a processor), nothing is ever handed over.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace knotwarden::persist::internal {

class SyncPlaces {
 public:
  // Processors whose syncs are timed; one beyond them (or none, -1) has no
  // figure, so its waiters neither hand a sync over nor are handed one.
  static constexpr std::size_t kTimedCpus = 256;
  // Looking waiters kept track of; one past them is not asked.
  static constexpr std::size_t kLookers = 8;
  // Faster by at least this, and by a fifth: a hand-over costs the chosen
  // waiter's answer, and processors alike in their syncs would pass syncs
  // back and forth on noise.
  static constexpr std::uint32_t kLeastGainNs = 10'000;

  // The tickets still waiting: those in (answered, queued]. A looker's slot
  // with any other ticket is free (its waiter is gone or about to go), so
  // nothing has to take it out on the way.
  struct Waiting {
    std::uint64_t answered = 0;
    std::uint64_t queued = 0;
    bool holds(std::uint64_t ticket) const { return ticket > answered && ticket <= queued; }
  };

  // A running mean of the syncs run on `cpu`, the latest weighing a quarter.
  void note_sync(int cpu, std::chrono::nanoseconds took) {
    if (!timed(cpu)) return;
    const auto ns = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(took.count(), 1, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t& kept = sync_ns_[static_cast<std::size_t>(cpu)];
    kept = kept == 0 ? static_cast<std::uint32_t>(ns)
                     : static_cast<std::uint32_t>((3 * std::uint64_t{kept} + ns) / 4);
  }
  // 0: none seen there (or no figure kept for it).
  std::uint32_t sync_ns(int cpu) const { return timed(cpu) ? sync_ns_[static_cast<std::size_t>(cpu)] : 0; }

  // The waiter of `ticket` looks from `cpu` (again: the processor it now
  // runs on replaces the last one it said).
  void add_looker(std::uint64_t ticket, int cpu, Waiting waiting) {
    for (Looker& l : lookers_) {
      if (l.ticket == ticket) {
        l.cpu = cpu;
        return;
      }
    }
    for (Looker& l : lookers_) {
      if (!waiting.holds(l.ticket)) {
        l = {ticket, cpu};
        return;
      }
    }
  }
  // The waiter of `ticket` no longer looks (it sleeps: no one to hand a
  // sync to).
  void drop_looker(std::uint64_t ticket) {
    for (Looker& l : lookers_) {
      if (l.ticket == ticket) l.ticket = 0;
    }
  }

  // The ticket of a still-waiting looker, other than `ticket`, whose
  // processor's syncs are clearly faster than those of `cpu`, where the
  // waiter of `ticket` is about to run the sync; 0 for none. A processor
  // with no figure yet runs its sync itself, which gives it one.
  std::uint64_t faster_looker(std::uint64_t ticket, int cpu, Waiting waiting) const {
    const std::uint32_t mine = sync_ns(cpu);
    if (mine == 0) return 0;
    std::uint64_t best_ticket = 0;
    std::uint32_t best = mine;
    for (const Looker& l : lookers_) {
      if (l.ticket == ticket || !waiting.holds(l.ticket)) continue;
      const std::uint32_t theirs = sync_ns(l.cpu);
      if (theirs != 0 && theirs < best) {
        best = theirs;
        best_ticket = l.ticket;
      }
    }
    if (best_ticket == 0 || std::uint64_t{best} * 5 > std::uint64_t{mine} * 4 || mine - best < kLeastGainNs) return 0;
    return best_ticket;
  }

 private:
  struct Looker {
    std::uint64_t ticket = 0;  // 0: a free slot
    int cpu = -1;
  };
  static bool timed(int cpu) { return cpu >= 0 && static_cast<std::size_t>(cpu) < kTimedCpus; }

  std::array<std::uint32_t, kTimedCpus> sync_ns_{};
  std::array<Looker, kLookers> lookers_{};
};

}  // namespace knotwarden::persist::internal
