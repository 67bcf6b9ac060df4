#include "knotwarden/graph/graph_lock.hpp"

namespace knotwarden::graph {
namespace {
constexpr int kSpins = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

// A reader waits while a writer holds or has claimed the lock. Parking sets
// bit 0 so that the releasing writer knows to notify; the wait compares the
// whole word, so a release between setting the bit and parking is not lost.
void GraphLock::lock_shared_slow() {
  int spins = 0;
  for (;;) {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    if ((w & kWriter) == 0 && w < ~std::uint64_t{0} - 15) {
      if (word_.compare_exchange_weak(w, w + kReader, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (spins < kSpins) {
      ++spins;
      cpu_relax();
      continue;
    }
    if ((w & kParked) == 0 &&
        !word_.compare_exchange_weak(w, w | kParked, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
      continue;
    }
    word_.wait(w | kParked, std::memory_order_relaxed);
  }
}

// A writer first claims the writer bit (waiting for another writer to leave),
// which shuts out new readers, then waits for the readers inside to leave.
void GraphLock::lock_slow() {
  int spins = 0;
  for (;;) {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    if ((w & kWriter) == 0) {
      if (word_.compare_exchange_weak(w, w | kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    if (spins < kSpins) {
      ++spins;
      cpu_relax();
      continue;
    }
    if ((w & kParked) == 0 &&
        !word_.compare_exchange_weak(w, w | kParked, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
      continue;
    }
    word_.wait(w | kParked, std::memory_order_relaxed);
  }
  spins = 0;
  for (;;) {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    if ((w >> 4) == 0) return;
    if (spins < kSpins) {
      ++spins;
      cpu_relax();
      continue;
    }
    if ((w & kWriterParked) == 0 &&
        !word_.compare_exchange_weak(w, w | kWriterParked, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
      continue;
    }
    word_.wait(w | kWriterParked, std::memory_order_acquire);
  }
}

void GraphLock::unlock_slow() {
  // Clear the writer bit and every parked mark, then wake all waiters; they
  // compete again, and the readers that waited get in before any writer that
  // has not yet claimed the bit.
  const std::uint64_t prev =
      word_.fetch_and(~(kWriter | kParked | kWriterParked), std::memory_order_release);
  if ((prev & (kParked | kWriterParked)) != 0) word_.notify_all();
}

void GraphLock::wake_writer() {
  word_.fetch_and(~kWriterParked, std::memory_order_relaxed);
  word_.notify_all();
}

}  // namespace knotwarden::graph
