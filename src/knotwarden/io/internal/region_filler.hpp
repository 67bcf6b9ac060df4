// Reading a text reader's input in regions a few ahead of it, on one of the
// process's kept helper threads (base/os/helper_threads.hpp), or on the
// reader's own where none is offered, none is free, or it has not joined
// yet: the reader never waits for a helper that may never come, it reads
// the region it needs itself. The reader asks for the region holding an
// offset and waits only where the helper is reading it; a region it frees
// keeps its blocks for a later one, as mapping fresh blocks for every region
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
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/base/os/helper_threads.hpp"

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
  // region is read before this returns where no helper is offered; one that
  // joins keeps `wanted_ahead` regions read ahead of where the reader is
  // (from `reader_at` on), more as more_ahead() asks.
  void start(std::size_t wanted_ahead, bool on_helper, std::uint64_t reader_at, std::function<bool(Region&)> fill,
             std::function<void(Region*)> hand) {
    fill_ = std::move(fill);
    hand_ = std::move(hand);
    {
      const std::lock_guard lock(mutex_);
      wanted_ahead_ += wanted_ahead;
      reader_at_ = reader_at;
      offered_ = on_helper;
    }
    if (on_helper) {
      offer_.emplace(base::os::HelperTask{[](void* self, std::size_t) noexcept {
                                            static_cast<RegionFiller*>(self)->fill_ahead();
                                          },
                                          this},
                     1, base::os::OfferKind::kParks);
      return;
    }
    std::unique_lock lock(mutex_);
    read_here(lock);
  }

  // Reads one more region ahead from now on (a scanner joined). May be
  // called from any thread, before start() too.
  void more_ahead() {
    {
      const std::lock_guard lock(mutex_);
      ++wanted_ahead_;
    }
    reader_moved_.notify_all();
  }

  // Withdraws the helper's offer and waits for it; the owner calls this
  // before anything `fill` or `hand` touches goes.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    reader_moved_.notify_all();
    offer_.reset();
  }

  // Whether a helper was offered the reads (it may not have joined).
  bool threaded() const { return offered_; }

  // The regions and spares are under this mutex.
  std::mutex& mutex() const { return mutex_; }
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

  // The regions read, in input order; with the mutex held.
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
  // regions on (or has the helper read them on) a few ahead of it. `before`
  // runs first, with the mutex held. Where a region could not be made with
  // a helper offered, the reader meets the failure where that region was
  // to start, as it would have met it reading that region itself; with
  // none, while it reads ahead.
  template <typename Before>
  Region* reach(std::uint64_t pos, Before before) {
    std::unique_lock lock(mutex_);
    before();
    reader_at_ = pos;
    reader_moved_.notify_one();
    for (;;) {
      Region* r = region_of(pos);
      // Without a helper at work the reader reads ahead itself, so that
      // scanners have regions to take.
      if (!all_read_ && !filling_ && (r == nullptr || (!joined_ && regions_ahead_of(pos) < wanted_ahead_))) {
        read_here(lock);
        continue;
      }
      if (r != nullptr) return r;
      if (all_read_) {
        if (failure_) std::rethrow_exception(failure_);
        return nullptr;
      }
      region_read_.wait(lock);
    }
  }
  Region* reach(std::uint64_t pos) {
    return reach(pos, [] {});
  }

  // Waits, with `lock` holding the mutex, until `ready` holds or the last
  // region is read; reads regions itself where the helper is not reading.
  template <typename Ready>
  void wait_read(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready() && !all_read_) {
      if (!filling_) {
        read_here(lock);
      } else {
        region_read_.wait(lock);
      }
    }
  }

 private:
  std::size_t regions_ahead_of(std::uint64_t pos) const {
    std::size_t k = 0;
    for (auto it = regions_.rbegin(); it != regions_.rend() && (*it)->end() > pos; ++it) ++k;
    return k;
  }

  // Reads the next region, with `lock` held on entry and on return and no
  // other thread filling. With a helper offered a failure is kept for the
  // reader to meet where the region was to start; with none it is thrown.
  void read_here(std::unique_lock<std::mutex>& lock) {
    try {
      read_region(lock);
    } catch (...) {
      if (!offered_) throw;
      failure_ = std::current_exception();
      all_read_ = true;
    }
    region_read_.notify_all();
    // The helper waits for no one to be filling before it reads on.
    reader_moved_.notify_all();
  }

  void read_region(std::unique_lock<std::mutex>& lock) {
    filling_ = true;
    std::unique_ptr<Region> r;
    if (!spare_.empty()) {
      r = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    bool done = false;
    Region* raw = nullptr;
    try {
      if (r) {
        r->reuse();
      } else {
        r = std::make_unique<Region>();
      }
      done = fill_(*r);
      raw = r.get();
    } catch (...) {
      lock.lock();
      if (r) spare_.push_back(std::move(r));
      filling_ = false;
      throw;
    }
    lock.lock();
    regions_.push_back(std::move(r));
    all_read_ = done;
    lock.unlock();
    // Outside the mutex: the scanners' own lock is taken after this one
    // elsewhere (a region freed under it is taken back from them).
    try {
      hand_(raw);
    } catch (...) {
      lock.lock();
      filling_ = false;
      throw;
    }
    lock.lock();
    filling_ = false;
  }

  // The helper's part: regions on ahead of the reader until the input
  // ends or the reader stops.
  void fill_ahead() noexcept {
    std::unique_lock lock(mutex_);
    joined_ = true;
    for (;;) {
      reader_moved_.wait(lock, [&] {
        return stopping_ || all_read_ || (!filling_ && regions_ahead_of(reader_at_) < wanted_ahead_);
      });
      if (stopping_ || all_read_) break;
      read_here(lock);
    }
    joined_ = false;
    lock.unlock();
    region_read_.notify_all();
  }

  std::function<bool(Region&)> fill_;
  std::function<void(Region*)> hand_;

  mutable std::mutex mutex_;
  std::condition_variable region_read_;
  std::condition_variable reader_moved_;
  // All guarded by mutex_.
  std::deque<std::unique_ptr<Region>> regions_;
  std::vector<std::unique_ptr<Region>> spare_;
  std::size_t wanted_ahead_ = 0;
  std::uint64_t reader_at_ = 0;
  bool all_read_ = false;
  bool stopping_ = false;
  bool filling_ = false;  // a thread is in fill_ or hand_
  bool joined_ = false;   // the helper is at work
  bool offered_ = false;
  std::exception_ptr failure_;
  // Last: withdrawn (its helper waited for) before the rest goes.
  std::optional<base::os::HelperOffer> offer_;
};

}  // namespace knotwarden::io::internal
