// Reading a text reader's input in regions a few ahead of it, on a thread
// of its own (on the reader's where the system refuses one, or where no
// worker scans the regions). The reader asks for the region holding an
// offset and waits only where it is not read yet; a region it frees keeps
// its blocks for a later one, as mapping fresh blocks for every region
// costs a page fault per page, and unmapping them more.
//
// A region type has an input offset `base`, an end() (the input offset
// after the bytes it answers for) and a reuse() that empties it for the
// next region while keeping its blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "knotwarden/base/os/native_thread.hpp"

namespace knotwarden::io::internal {

template <typename Region>
class RegionFiller {
 public:
  RegionFiller() = default;
  ~RegionFiller() { stop(); }
  RegionFiller(const RegionFiller&) = delete;
  RegionFiller& operator=(const RegionFiller&) = delete;

  // `fill` reads the next region of the input into the one it is given and
  // says whether the input ended with it; only one thread at a time calls
  // it. `hand` passes each region read on to whatever scans it. The first
  // region is read before this returns where no filling thread runs; one
  // that runs keeps `wanted_ahead` regions read ahead of where the reader
  // is (from `reader_at` on).
  void start(std::size_t wanted_ahead, bool on_thread, std::uint64_t reader_at, std::function<bool(Region&)> fill,
             std::function<void(Region*)> hand) {
    wanted_ahead_ = wanted_ahead;
    reader_at_ = reader_at;
    fill_ = std::move(fill);
    hand_ = std::move(hand);
    if (on_thread) {
      try {
        const base::os::ProcessSignalsBlocked inherited;
        thread_ = std::thread([this] { fill_ahead(); });
      } catch (...) {
        // The reader reads the regions itself.
      }
    }
    if (!thread_.joinable()) read_region();
  }

  // Joins the filling thread; the owner calls this before anything `fill`
  // or `hand` touches goes.
  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    reader_moved_.notify_all();
    thread_.join();
  }

  bool threaded() const { return thread_.joinable(); }

  // Where a filling thread runs, the regions and spares are under this
  // mutex: lock() holds it then, and is a lock not held without one.
  std::mutex& mutex() const { return mutex_; }
  std::unique_lock<std::mutex> lock() const {
    return threaded() ? std::unique_lock(mutex_) : std::unique_lock(mutex_, std::defer_lock);
  }

  // The regions read, in input order; with the mutex held where a thread
  // fills them.
  std::deque<std::unique_ptr<Region>>& regions() { return regions_; }
  const std::deque<std::unique_ptr<Region>>& regions() const { return regions_; }
  Region* region_of(std::uint64_t offset) const {
    for (const std::unique_ptr<Region>& r : regions_) {
      if (offset >= r->base && offset < r->end()) return r.get();
    }
    return nullptr;
  }
  // Frees the first region for a later one to reuse.
  void free_front() {
    spare_.push_back(std::move(regions_.front()));
    regions_.pop_front();
  }

  // The region holding input offset `pos`, none past the last; reads
  // regions on (or has the filling thread read them on) a few ahead of it.
  // `before` runs first, with the mutex held where a thread fills. Where the
  // filling thread could not make a region, the reader meets the failure
  // where that region was to start, as it would have met it reading that
  // region itself.
  template <typename Before>
  Region* reach(std::uint64_t pos, Before before) {
    if (!threaded()) {
      before();
      while (!all_read_ && (regions_ahead_of(pos) < wanted_ahead_ || region_of(pos) == nullptr)) read_region();
      return region_of(pos);
    }
    std::unique_lock lock(mutex_);
    before();
    reader_at_ = pos;
    reader_moved_.notify_one();
    Region* r = nullptr;
    region_read_.wait(lock, [&] { return (r = region_of(pos)) != nullptr || all_read_; });
    if (r == nullptr && failure_) std::rethrow_exception(failure_);
    return r;
  }
  Region* reach(std::uint64_t pos) {
    return reach(pos, [] {});
  }

  // Waits, with `lock` holding the mutex, until `ready` holds or the last
  // region is read.
  template <typename Ready>
  void wait_read(std::unique_lock<std::mutex>& lock, Ready ready) {
    region_read_.wait(lock, [&] { return ready() || all_read_; });
  }

 private:
  std::size_t regions_ahead_of(std::uint64_t pos) const {
    std::size_t k = 0;
    for (auto it = regions_.rbegin(); it != regions_.rend() && (*it)->end() > pos; ++it) ++k;
    return k;
  }

  void read_region() {
    std::unique_ptr<Region> r;
    {
      const std::unique_lock lock = this->lock();
      if (!spare_.empty()) {
        r = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (r) {
      r->reuse();
    } else {
      r = std::make_unique<Region>();
    }
    const bool done = fill_(*r);
    Region* const raw = r.get();
    {
      const std::unique_lock lock = this->lock();
      regions_.push_back(std::move(r));
      all_read_ = done;
    }
    hand_(raw);
  }

  // Regions on ahead of the reader until the input ends, the reader stops,
  // or a region cannot be made.
  void fill_ahead() {
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          reader_moved_.wait(lock, [&] { return stopping_ || regions_ahead_of(reader_at_) < wanted_ahead_; });
          if (stopping_) return;
        }
        read_region();
        bool done = false;
        {
          const std::lock_guard lock(mutex_);
          done = all_read_;
        }
        region_read_.notify_all();
        if (done) return;
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        all_read_ = true;
      }
      region_read_.notify_all();
    }
  }

  std::function<bool(Region&)> fill_;
  std::function<void(Region*)> hand_;
  std::size_t wanted_ahead_ = 2;

  mutable std::mutex mutex_;
  std::condition_variable region_read_;
  std::condition_variable reader_moved_;
  std::deque<std::unique_ptr<Region>> regions_;
  std::vector<std::unique_ptr<Region>> spare_;
  std::uint64_t reader_at_ = 0;
  bool all_read_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace knotwarden::io::internal
