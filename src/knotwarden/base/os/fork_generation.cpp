#include "knotwarden/base/os/fork_generation.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace knotwarden::base::os {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child right after fork(): a single atomic increment, which is
// safe there.
void on_fork_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// The locks held across fork(), in the order they were given.
struct HeldLocks {
  std::mutex registering;
  std::array<std::mutex*, 16> locks{};
  std::size_t count = 0;  // guarded by registering
};

HeldLocks& held_locks() {
  static HeldLocks* const held = new HeldLocks();  // lives to the very end
  return *held;
}

// All of them, whatever order other threads nest them in: waits for one,
// tries the others, and on a busy one lets everything go and waits for
// that one first (so fork() never deadlocks against a thread holding one
// lock and waiting for another).
void take_held_locks() noexcept {
  HeldLocks& h = held_locks();
  h.registering.lock();
  std::size_t first = 0;
  for (;;) {
    if (h.count == 0) return;
    h.locks[first]->lock();
    std::size_t busy = h.count;
    for (std::size_t i = 0; i < h.count; ++i) {
      if (i != first && !h.locks[i]->try_lock()) {
        busy = i;
        break;
      }
    }
    if (busy == h.count) return;
    for (std::size_t i = 0; i < busy; ++i) {
      if (i != first) h.locks[i]->unlock();
    }
    h.locks[first]->unlock();
    first = busy;
  }
}

void release_held_locks() noexcept {
  HeldLocks& h = held_locks();
  for (std::size_t i = 0; i < h.count; ++i) h.locks[i]->unlock();
  h.registering.unlock();
}

}  // namespace

void hold_across_fork(std::mutex& mu) noexcept {
  HeldLocks& h = held_locks();
  [[maybe_unused]] static const int installed = ::pthread_atfork(&take_held_locks, &release_held_locks,
                                                                 &release_held_locks);
  const std::lock_guard lock(h.registering);
  if (h.count == h.locks.size()) std::abort();
  h.locks[h.count++] = &mu;
}

std::uint64_t fork_generation() noexcept {
  // Installed once, on first use: state read before that cannot predate a
  // fork the handler missed, since it was made after the handler existed.
  [[maybe_unused]] static const int installed = ::pthread_atfork(nullptr, nullptr, &on_fork_child);
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace knotwarden::base::os
