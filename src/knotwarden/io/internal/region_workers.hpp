// The worker threads that scan a text reader's regions ahead of it. The
// reader hands each region over as soon as it is read and waits for a
// region only when it gets there; a region's own `scanned` flag, read and
// written under the pool's mutex, says when its worker is done with it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/base/os/large_block_allocator.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"

namespace knotwarden::io::internal {

// The blocks of a region's bytes, which a read fills as soon as they are
// made: growing a vector of them leaves the new bytes as they are instead
// of zeroing them first (every byte of a large input would be written
// twice on the reading thread).
template <typename T>
struct FilledByReads : base::os::LargeBlockAllocator<T, base::os::MappedBlocks> {
  template <typename U>
  struct rebind {
    using other = FilledByReads<U>;
  };
  FilledByReads() noexcept = default;
  template <typename U>
  FilledByReads(const FilledByReads<U>&) noexcept {}  // NOLINT: rebinding converts
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// What one region's scan allocates for the reader (records the graph
// keeps, stores the reader frees), from the measure's making to bytes():
// counted where a helper scans the region, for a budget that counts the
// importing thread's allocations (ImportBudget::note_held takes it); none
// where the reader scans it itself, whose own counters see it.
class ScanAllocations {
 public:
  explicit ScanAllocations(bool counted)
      : counted_(counted && base::counting_allocator_active()),
        before_(counted_ ? base::this_thread_allocation_counters().current_bytes : 0) {}
  std::uint64_t bytes() const {
    if (!counted_) return 0;
    const std::int64_t grew = base::this_thread_allocation_counters().current_bytes - before_;
    return grew > 0 ? static_cast<std::uint64_t>(grew) : 0;
  }

 private:
  bool counted_;
  std::int64_t before_;
};

// The scanners of the regions: the process's kept helper threads
// (base/os/helper_threads.hpp), offered the scan for as long as the reader
// reads, so that a load starts no thread of its own. Helpers busy with
// other work may join late or never: a region no helper has taken when the
// reader gets to it is scanned by the reader then, so the reader alone can
// always finish. Owned by the reader; hand() and wait_scanned() are the
// reader's, the scans run on the helpers.
template <typename Region>
class RegionWorkers {
 public:
  RegionWorkers() = default;
  ~RegionWorkers() { stop(); }
  RegionWorkers(const RegionWorkers&) = delete;
  RegionWorkers& operator=(const RegionWorkers&) = delete;

  // Offers the scan to up to `threads` helpers, each running `scan` on the
  // regions it takes; `scan` must not throw. With none, the reader scans
  // everything itself. `joined` runs on each helper as it joins, before it
  // takes a region (the filler reads one more ahead for it).
  void start(unsigned threads, std::function<void(Region&)> scan, std::function<void()> joined = {}) {
    scan_ = std::move(scan);
    on_join_ = std::move(joined);
    offered_ = std::min<std::size_t>(threads, base::os::kMostHelperThreads);
    if (offered_ == 0) return;
    // The scanners wait for regions for as long as the load reads: idle
    // helpers serve other offers before this one.
    offer_.emplace(base::os::HelperTask{[](void* self, std::size_t) noexcept { static_cast<RegionWorkers*>(self)->work(); },
                                        this},
                   offered_, base::os::OfferKind::kParks);
  }

  // Withdraws the offer and waits for the helpers that joined it; the
  // regions they held are left as they are.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    offer_.reset();
    offered_ = 0;
  }

  // Whether the calling thread is a helper rather than the reader (who
  // made the pool).
  bool on_helper() const { return std::this_thread::get_id() != reader_; }

  // Whether no helper was offered the scan (the reader scans every region).
  // Those offered may be busy elsewhere for the whole load: whoever needs
  // to know how many joined counts them in `joined`.
  bool empty() const { return offered_ == 0; }

  // Queues a region no worker has seen since its flag was cleared; with no
  // workers it counts as scanned at once. The flag is written under the
  // mutex like every other write of it, and a wait for the region ends on
  // it: the reader's filler hands from the reader's own thread where no
  // helper is offered, but the pool does not rest on which thread hands.
  void hand(Region* r) {
    if (offered_ == 0) {
      {
        const std::lock_guard lock(mutex_);
        r->scanned = true;
      }
      scanned_.notify_all();
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(r);
    }
    work_ready_.notify_one();
    // The reader may have reached the region before it was handed, and
    // waits for it: with no helper joined it is the one to scan it.
    scanned_.notify_all();
  }

  // Before `r` is freed: takes it back if no helper has it yet (the reader
  // is past it and will not ask for what a scan finds), else waits for the
  // helper to be done with it.
  void release(Region& r) {
    std::unique_lock lock(mutex_);
    (void)take_back(lock, r);
  }

  // Returns once `r` is scanned: by a helper, or here where none took it.
  void wait_scanned(Region& r) {
    std::unique_lock lock(mutex_);
    if (!take_back(lock, r)) return;
    lock.unlock();
    scan_(r);
    lock.lock();
    r.scanned = true;
  }

 private:
  // Waits, with `lock` held, until `r` is scanned or lies handed in the
  // queue, and then takes it out of the queue: answers whether it did. The
  // filling thread hands a region only after the reader can reach it, so
  // a region neither scanned nor queued is either a helper's or on its way.
  bool take_back(std::unique_lock<std::mutex>& lock, Region& r) {
    for (;;) {
      if (r.scanned) return false;
      if (const auto it = std::find(pending_.begin(), pending_.end(), &r); it != pending_.end()) {
        pending_.erase(it);
        return true;
      }
      scanned_.wait(lock);
    }
  }

  void work() noexcept {
    if (on_join_) on_join_();
    for (;;) {
      Region* r = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        r = pending_.front();
        pending_.pop_front();
      }
      scan_(*r);
      {
        const std::lock_guard lock(mutex_);
        r->scanned = true;
      }
      scanned_.notify_all();
    }
  }

  const std::thread::id reader_ = std::this_thread::get_id();
  std::function<void(Region&)> scan_;
  std::function<void()> on_join_;
  std::mutex mutex_;
  std::deque<Region*> pending_;
  std::condition_variable work_ready_;
  std::condition_variable scanned_;
  bool stopping_ = false;
  std::size_t offered_ = 0;
  // Last: withdrawn (its helpers waited for) before the rest goes.
  std::optional<base::os::HelperOffer> offer_;
};

}  // namespace knotwarden::io::internal
