// GraphLock: the word-sized reader/writer lock of a shared graph (and of its
// schema state). Writers are preferred: once a writer has claimed the lock,
// readers that arrive after it wait behind it, so a stream of readers cannot
// starve a writer. Not re-entrant, not poisoned, no time-out of its own (a
// waiter may bring a LockWaitCheck, below).
//
// Waiting threads park in arrival order in a process-wide queue keyed by the
// lock's address (graph_lock.cpp), so the lock stays one word. A releasing
// writer wakes the waiting readers that arrived before the first waiting
// writer, and that writer. Usually the woken threads then compete with
// everyone else; but when one of them was woken before and lost that race,
// the lock is handed to them directly (the word is set on their behalf before
// they run), so no thread is passed over more than once after reaching the
// front of the queue. A writer that waits for the readers inside to leave
// (the second half of taking the lock) waits on the word itself.
//
// Word layout (64 bits): bit 0 parked (some thread waits in the queue), bit 1
// writer parked (the claiming writer waits for readers to leave), bit 2
// unused, bit 3 writer (held or claimed), bits 4..63 reader count (+16 per
// reader).
//
// A waiter may be given a LockWaitCheck: it then asks it about every 10 ms
// while parked, and when it answers "give up", leaves the queue without the
// lock (a run whose caller's deadline passed, or that was interrupted). A
// writer that has claimed the lock and waits for the readers inside to leave
// asks it as well; giving up, it withdraws the claim, and the threads queued
// behind it are let go as at a release.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace knotwarden::graph {

// Asked by a thread that waits for a GraphLock whether to stop waiting.
// Called on the waiting thread, with no lock of the graph's held.
class LockWaitCheck {
 public:
  virtual bool give_up() const = 0;

 protected:
  ~LockWaitCheck() = default;
};

class GraphLock {
 public:
  // How often a parked thread with a LockWaitCheck asks it.
  static constexpr std::uint64_t kWaitCheckNs = 10'000'000;

  static constexpr std::uint64_t kParked = 1;
  static constexpr std::uint64_t kWriterParked = 2;
  static constexpr std::uint64_t kWriter = 8;
  static constexpr std::uint64_t kReader = 16;

  GraphLock() = default;
  GraphLock(const GraphLock&) = delete;
  GraphLock& operator=(const GraphLock&) = delete;

  void lock_shared() {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    if ((w & kWriter) == 0 && w < ~std::uint64_t{0} - 15 &&
        word_.compare_exchange_weak(w, w + kReader, std::memory_order_acquire,
                                    std::memory_order_relaxed)) [[likely]] {
      return;
    }
    lock_shared_slow();
  }

  bool try_lock_shared() {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    while ((w & kWriter) == 0 && w < ~std::uint64_t{0} - 15) {
      if (word_.compare_exchange_weak(w, w + kReader, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // lock_shared(), unless `check` tells the thread to give up while it
  // waits: answers whether the lock is held.
  [[nodiscard]] bool lock_shared_unless(const LockWaitCheck& check) {
    return try_lock_shared() || lock_shared_slow(&check);
  }

  void unlock_shared() {
    const std::uint64_t prev = word_.fetch_sub(kReader, std::memory_order_release);
    // The last reader out wakes a writer that waits for the readers to leave.
    if ((prev & ~(kParked | kWriter)) == (kReader | kWriterParked)) [[unlikely]] {
      wake_writer();
    }
  }

  void lock() {
    std::uint64_t expected = 0;
    if (word_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[likely]] {
      return;
    }
    lock_slow();
  }

  bool try_lock() {
    std::uint64_t expected = 0;
    return word_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  // lock(), unless `check` tells the thread to give up while it waits for
  // another writer or for the readers inside: answers whether the lock is
  // held.
  [[nodiscard]] bool lock_unless(const LockWaitCheck& check) {
    return try_lock() || lock_slow(&check);
  }

  void unlock() {
    std::uint64_t expected = kWriter;
    if (word_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                      std::memory_order_relaxed)) [[likely]] {
      return;
    }
    unlock_slow();
  }

  // For tests and diagnostics only.
  std::uint64_t word_for_testing() const { return word_.load(std::memory_order_acquire); }
  // The number of threads parked in the queue for this lock.
  std::size_t parked_for_testing() const;
  // How often the calling thread, woken to compete, lost and parked again
  // (over its whole life, any lock).
  static std::uint64_t parked_again_for_testing();

 private:
  // Without a check they always end holding the lock (and answer true).
  bool lock_shared_slow(const LockWaitCheck* check = nullptr);
  bool lock_slow(const LockWaitCheck* check = nullptr);
  void unlock_slow();
  bool wait_for_readers(const LockWaitCheck* check);
  void withdraw_claim();
  void wake_writer();

  std::atomic<std::uint64_t> word_{0};
};

// Scoped holders, for the places that cannot use std::shared_lock (which
// would pull <shared_mutex> into every includer).
class SharedGuard {
 public:
  explicit SharedGuard(GraphLock& lock) : lock_(&lock) { lock_->lock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;
  ~SharedGuard() { lock_->unlock_shared(); }

 private:
  GraphLock* lock_;
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(GraphLock& lock) : lock_(&lock) { lock_->lock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() { lock_->unlock(); }

 private:
  GraphLock* lock_;
};

}  // namespace knotwarden::graph
