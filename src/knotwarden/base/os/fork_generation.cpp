#include "knotwarden/base/os/fork_generation.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>

namespace knotwarden::base::os {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// The locks held across fork(), in the order they were given.
struct HeldLocks {
  std::mutex registering;
  std::array<std::mutex*, 128> locks{};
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

// The threads fork() quiets (ForkQuietThread). A thread counts in `running`
// while it runs between safe points; a parked one, or one in a safe wait,
// does not. A script call enters and leaves the count several times (its
// worker's safe waits above all), so that costs one atomic add when no fork
// is under way: only a thread that finds a fork going takes the lock, to
// wake the forker or to wait for the fork's end.
//
// The count and g_forking are read and written in sequential consistency:
// a thread that leaves the count and then reads no fork, and a forker that
// raises g_forking and then reads the count, cannot both miss the other's
// write, so the forker either sees the thread gone or is woken by it.
struct QuietGate {
  std::mutex mu;
  std::condition_variable cv;
  bool forking = false;  // guarded by mu
  std::atomic<std::size_t> running{0};
};

// Built in place, so that the child can build a fresh one over the copy it
// inherited (whose condition variable may list waiters the child does not
// have) without allocating.
alignas(QuietGate) unsigned char g_gate_storage[sizeof(QuietGate)];
QuietGate* g_gate = new (g_gate_storage) QuietGate();

// How long fork() waits for the quieted threads: a thread stuck in long
// native work with no safe point delays a fork by this much at most, and the
// fork then goes ahead as it would without the gate.
constexpr std::chrono::milliseconds kQuietWait{2000};

thread_local int t_quiet_depth = 0;      // ForkQuietThread scopes open on this thread
thread_local bool t_in_safe_wait = false;
// Only written (volatile, so that the write stays): see fork_thread_started.
thread_local volatile bool t_thread_started = false;

// Whether the calling thread is one of `running` (the forking thread may be
// one: it does not wait for itself).
bool counted_as_running() { return t_quiet_depth > 0 && !t_in_safe_wait; }

// Read by every safe point without the gate's lock.
std::atomic<bool> g_forking{false};

void leave_running(QuietGate& gate) noexcept {
  gate.running.fetch_sub(1, std::memory_order_seq_cst);
  if (!g_forking.load(std::memory_order_seq_cst)) [[likely]] return;
  // The forker checks the count under the lock: taking it here means the
  // forker is either before its check or asleep on the condition.
  { const std::lock_guard lock(gate.mu); }
  gate.cv.notify_all();
}

// Counts the calling thread in `running` once no fork is under way.
void enter_running(QuietGate& gate) noexcept {
  for (;;) {
    gate.running.fetch_add(1, std::memory_order_seq_cst);
    if (!g_forking.load(std::memory_order_seq_cst)) [[likely]] return;
    leave_running(gate);
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [&] { return !gate.forking; });
  }
}

// Keeps gate.mu locked from here to the fork's other side.
void quiet_threads() noexcept {
  QuietGate& gate = *g_gate;
  gate.mu.lock();
  gate.forking = true;
  g_forking.store(true, std::memory_order_seq_cst);
  const std::size_t self = counted_as_running() ? 1 : 0;
  std::unique_lock lock(gate.mu, std::adopt_lock);
  gate.cv.wait_for(lock, kQuietWait,
                   [&] { return gate.running.load(std::memory_order_seq_cst) <= self; });
  lock.release();
}

void resume_threads() noexcept {
  QuietGate& gate = *g_gate;
  gate.forking = false;
  g_forking.store(false, std::memory_order_seq_cst);
  gate.mu.unlock();
  gate.cv.notify_all();
}

void prepare_fork() noexcept {
  // Before the held locks: a thread on its way to a safe point may need one.
  quiet_threads();
  take_held_locks();
}

void after_fork_in_parent() noexcept {
  release_held_locks();
  resume_threads();
}

// Only the forking thread lives on in the child.
void after_fork_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  release_held_locks();
  const std::size_t self = counted_as_running() ? 1 : 0;
  g_gate = new (g_gate_storage) QuietGate();
  g_gate->running.store(self, std::memory_order_relaxed);
  g_forking.store(false, std::memory_order_relaxed);
}

// Installed once, on first use of anything here: state read before that
// cannot predate a fork the handlers missed, since it was made after they
// existed.
void install_fork_handlers() noexcept {
  [[maybe_unused]] static const int installed =
      ::pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child);
}

}  // namespace

ForkQuietThread::ForkQuietThread() noexcept {
  install_fork_handlers();
  if (t_quiet_depth++ > 0) return;
  enter_running(*g_gate);
}

ForkQuietThread::~ForkQuietThread() {
  if (--t_quiet_depth > 0) return;
  leave_running(*g_gate);
}

ForkSafeWait::ForkSafeWait() noexcept : counted_(counted_as_running()) {
  if (!counted_) return;
  // Only this thread reads its flag (a forker asks it of itself), so it may
  // be set before the count is left.
  t_in_safe_wait = true;
  leave_running(*g_gate);
}

ForkSafeWait::~ForkSafeWait() {
  if (!counted_) return;
  enter_running(*g_gate);
  t_in_safe_wait = false;
}

void fork_thread_starting() noexcept {
  install_fork_handlers();
  enter_running(*g_gate);
}

void fork_thread_started() noexcept {
  // On a new thread, its first use of the library's thread-local storage,
  // which allocates it, comes while the thread still counts as running.
  t_thread_started = true;
  leave_running(*g_gate);
}

void fork_safepoint() noexcept {
  if (!g_forking.load(std::memory_order_relaxed)) [[likely]] return;
  if (!counted_as_running()) return;
  // Out of the count (which wakes the forker), and back in once it is done.
  QuietGate& gate = *g_gate;
  leave_running(gate);
  enter_running(gate);
}

void hold_across_fork(std::mutex& mu) noexcept {
  HeldLocks& h = held_locks();
  install_fork_handlers();
  const std::lock_guard lock(h.registering);
  if (h.count == h.locks.size()) std::abort();
  h.locks[h.count++] = &mu;
}

std::uint64_t fork_generation() noexcept {
  install_fork_handlers();
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace knotwarden::base::os
