// The worker threads that scan a text reader's regions ahead of it. The
// reader hands each region over as soon as it is read and waits for a
// region only when it gets there; a region's own `scanned` flag, read and
// written under the pool's mutex, says when its worker is done with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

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

template <typename Region>
class RegionWorkers {
 public:
  RegionWorkers() = default;
  ~RegionWorkers() { stop(); }
  RegionWorkers(const RegionWorkers&) = delete;
  RegionWorkers& operator=(const RegionWorkers&) = delete;

  // Starts up to `threads` workers, each running `scan` on the regions it
  // takes; `scan` must not throw. Fewer start where the system refuses a
  // thread, and with none the reader scans everything itself.
  void start(unsigned threads, std::function<void(Region&)> scan) {
    scan_ = std::move(scan);
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (...) {
        break;
      }
    }
  }

  // Joins the workers; the regions they held are left as they are.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  bool empty() const { return workers_.empty(); }
  std::size_t size() const { return workers_.size(); }

  // Queues a region no worker has seen since its flag was cleared; with no
  // workers it counts as scanned at once.
  void hand(Region* r) {
    if (workers_.empty()) {
      r->scanned = true;
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(r);
    }
    work_ready_.notify_one();
  }

  void wait_scanned(const Region& r) {
    std::unique_lock lock(mutex_);
    scanned_.wait(lock, [&] { return r.scanned; });
  }

 private:
  void work() {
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

  std::function<void(Region&)> scan_;
  std::mutex mutex_;
  std::deque<Region*> pending_;
  std::condition_variable work_ready_;
  std::condition_variable scanned_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace knotwarden::io::internal
