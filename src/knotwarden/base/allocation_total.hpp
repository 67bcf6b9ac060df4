// The process-wide byte total of the counting allocator, and the per-thread
// counters it keeps beside it. The allocator that
// feeds it lives with the traversal machinery; the graph only reads it, to
// arm and check the memory budget of a unit. While nothing counts, the total
// stays 0 and units fall back to estimating their growth from element counts.
#pragma once

#include <atomic>
#include <cstdint>

namespace knotwarden::base {

namespace internal {
// Bytes in use across all threads, but for what each thread counted since
// it last posted (at most kUnpostedSlackBytes either way, see below);
// changed only by the counting allocator.
inline std::atomic<std::int64_t> g_allocated_total{0};
}  // namespace internal

// One thread's own counters: bytes in use, bytes ever allocated and the
// number of allocations. Only differences between two readings on the same
// thread mean anything: a block freed on another thread than the one that
// allocated it lowers the freeing thread's bytes in use, which may go below
// zero there. Profiling reads them around each step.
struct ThreadAllocationCounters {
  std::int64_t current_bytes = 0;
  std::uint64_t allocated_total = 0;
  std::uint64_t allocations = 0;
  // Of those, what UnchargedAllocationScope set apart.
  std::uint64_t uncharged_total = 0;
  std::uint64_t uncharged_allocations = 0;
};

// What a run may be charged for: the thread's blocks and bytes but those
// made for what outlives the run (UnchargedAllocationScope).
inline std::uint64_t charged_allocations(const ThreadAllocationCounters& c) {
  return c.allocations - c.uncharged_allocations;
}
inline std::uint64_t charged_bytes(const ThreadAllocationCounters& c) { return c.allocated_total - c.uncharged_total; }

namespace internal {
// A thread posts its own changes to the shared total only once they add up
// to more than this either way. An atomic add on every allocation was a
// locked instruction each time, and the total's cache line moved between
// every two threads that take turns (a script call's caller and its worker)
// at every turn. A reading from the thread itself is exact; one from
// another thread may miss up to this much per thread.
inline constexpr std::int64_t kUnpostedSlackBytes = std::int64_t{64} << 10;

struct ThreadAllocationState {
  ThreadAllocationCounters counters;
  std::int64_t unposted = 0;  // in counters, not yet in g_allocated_total
  // 0 until the thread's exit hook is in place (its first post sets it),
  // and again once the hook ran: the thread then posts every change.
  std::int64_t slack = 0;
  bool exited = false;
};
// One block, so that a count takes one thread-local lookup.
inline thread_local ThreadAllocationState t_allocation;

// Posts what the thread left unposted when it ends.
struct PostAtThreadExit {
  PostAtThreadExit() = default;
  PostAtThreadExit(const PostAtThreadExit&) = delete;
  PostAtThreadExit& operator=(const PostAtThreadExit&) = delete;
  ~PostAtThreadExit() {
    ThreadAllocationState& s = t_allocation;
    s.exited = true;
    s.slack = 0;
    g_allocated_total.fetch_add(s.unposted, std::memory_order_relaxed);
    s.unposted = 0;
  }
  void arm() {}
};
inline thread_local PostAtThreadExit t_post_at_exit;

// The calling thread's state, for a count that touches several of its
// fields. Out of line on purpose: inlined, GCC computed the thread-local's
// address again for each field it read or wrote, and in the Python module
// (a shared object) each time is a call of __tls_get_addr, which the
// sanitizers intercept: fourteen calls per allocation in the test build
// (about a sixth of a sanitized traversal's time), against one per call
// here.
[[gnu::noinline]] inline ThreadAllocationState& thread_state() { return t_allocation; }

[[gnu::noinline]] inline void post_unposted(ThreadAllocationState& s) {
  g_allocated_total.fetch_add(s.unposted, std::memory_order_relaxed);
  s.unposted = 0;
  if (s.slack == 0 && !s.exited) {
    t_post_at_exit.arm();  // its first use registers the destructor
    s.slack = kUnpostedSlackBytes;
  }
}
}  // namespace internal

namespace internal {
// Set once, before main, by the counting allocator when it is linked.
inline bool g_counting_allocator_active = false;
}  // namespace internal

// Whether the counting allocator replaces the process's operator new: code
// that takes blocks from the C heap itself counts them through the hooks
// below only then, so that without it every count stays 0.
inline bool counting_allocator_active() { return internal::g_counting_allocator_active; }

namespace internal {
// The bodies of the hooks below, on a state already looked up, so that the
// paired hooks take one thread-local look-up (each a __tls_get_addr call in
// a shared object) where calling two hooks took two.
inline void note_alloc(ThreadAllocationState& s, std::uint64_t bytes) {
  s.counters.current_bytes += static_cast<std::int64_t>(bytes);
  s.counters.allocated_total += bytes;
  ++s.counters.allocations;
}
inline void note_free(ThreadAllocationState& s, std::uint64_t bytes) {
  s.counters.current_bytes -= static_cast<std::int64_t>(bytes);
}
inline void total_add(ThreadAllocationState& s, std::int64_t delta) {
  s.unposted += delta;
  if (s.unposted > s.slack || s.unposted < -s.slack) post_unposted(s);
}
}  // namespace internal

// The counting allocator's hooks: an allocation of `bytes` and a release.
inline void thread_allocation_note_alloc(std::uint64_t bytes) { internal::note_alloc(internal::thread_state(), bytes); }
inline void thread_allocation_note_free(std::uint64_t bytes) { internal::note_free(internal::thread_state(), bytes); }
inline ThreadAllocationCounters thread_allocation_counters() { return internal::thread_state().counters; }
// The calling thread's counters in place, good for the thread's whole life
// (they have no destructor): a block of per-thread state that reads them
// at every check keeps this and needs no look-up of its own per reading.
// Only the thread they belong to may read through it.
inline const ThreadAllocationCounters& this_thread_allocation_counters() { return internal::thread_state().counters; }

// The bytes the calling thread holds beyond `base` (an earlier reading of
// its current_bytes): what a run or a compile that began there holds now,
// 0 where the thread has freed more than it took since.
inline std::uint64_t thread_bytes_held_since(std::int64_t base) {
  const std::int64_t held = internal::thread_state().counters.current_bytes - base;
  return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

inline void allocation_total_add(std::int64_t delta) { internal::total_add(internal::thread_state(), delta); }

// Charges the calling thread with `allocations` blocks of `bytes` in all
// that other threads allocated for its work (a helper thread's share of a
// run): what is charged to the run counts them as its own. The bytes in use
// are not changed: those the helpers hold are in the shared total already.
inline void thread_allocation_charge(std::uint64_t allocations, std::uint64_t bytes) {
  ThreadAllocationCounters& c = internal::thread_state().counters;
  c.allocations += allocations;
  c.allocated_total += bytes;
}

// Adds `bytes` (either way) to what the calling thread holds, the shared
// total unchanged: a helper thread hands the blocks it still holds for a
// run over to the run's thread (minus on the helper, plus on the run's),
// so that the run's measure counts them, and counts their release where
// the run's thread frees them, as where it had made them itself.
inline void thread_allocation_hand_over(std::int64_t bytes) { internal::thread_state().counters.current_bytes += bytes; }

// Sets apart, as uncharged, what the thread allocates while it lives: a
// cache the graph keeps for every later run (a property column) is made by
// whichever run first asks for it, and no one run is charged for it, so
// that an operation limit ends a script at the same place on its first call
// and on every later one. The bytes still count as memory in use. Scopes
// nest (an inner one's share is set apart once).
class UnchargedAllocationScope {
 public:
  UnchargedAllocationScope()
      : counters_(internal::thread_state().counters),
        allocations_(charged_allocations(counters_)),
        bytes_(charged_bytes(counters_)) {}
  ~UnchargedAllocationScope() {
    counters_.uncharged_allocations += charged_allocations(counters_) - allocations_;
    counters_.uncharged_total += charged_bytes(counters_) - bytes_;
  }
  UnchargedAllocationScope(const UnchargedAllocationScope&) = delete;
  UnchargedAllocationScope& operator=(const UnchargedAllocationScope&) = delete;

 private:
  ThreadAllocationCounters& counters_;
  std::uint64_t allocations_;
  std::uint64_t bytes_;
};

// thread_allocation_note_alloc and allocation_total_add of the same bytes,
// and thread_allocation_note_free with allocation_total_add of minus them:
// the allocator's hooks, on every block.
inline void thread_allocation_note_counted_alloc(std::uint64_t bytes) {
  internal::ThreadAllocationState& s = internal::thread_state();
  internal::note_alloc(s, bytes);
  internal::total_add(s, static_cast<std::int64_t>(bytes));
}
inline void thread_allocation_note_counted_free(std::uint64_t bytes) {
  internal::ThreadAllocationState& s = internal::thread_state();
  internal::note_free(s, bytes);
  internal::total_add(s, -static_cast<std::int64_t>(bytes));
}

// The total, read as 0 when it is not above 0; exact for the changes of the
// calling thread, within kUnpostedSlackBytes per other thread.
inline std::uint64_t allocated_bytes_total() {
  const std::int64_t v =
      internal::g_allocated_total.load(std::memory_order_relaxed) + internal::thread_state().unposted;
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Whether allocations are counted: the counting allocator is there, or
// (a test binary without it) something posts to the total. Memory budgets
// ask this to choose how they measure, never whether the total is above 0:
// the total reads 0 while the threads' unposted counts leave it at or below
// 0 (helpers' allocations freed on another thread), and a budget would then
// measure by element counts for that moment's work alone.
inline bool allocations_counted() { return counting_allocator_active() || allocated_bytes_total() > 0; }

}  // namespace knotwarden::base
