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
// Bytes in use across all threads; changed only by the counting allocator.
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
};

namespace internal {
inline thread_local ThreadAllocationCounters t_allocation_counters;
}  // namespace internal

namespace internal {
// Set once, before main, by the counting allocator when it is linked.
inline bool g_counting_allocator_active = false;
}  // namespace internal

// Whether the counting allocator replaces the process's operator new: code
// that takes blocks from the C heap itself counts them through the hooks
// below only then, so that without it every count stays 0.
inline bool counting_allocator_active() { return internal::g_counting_allocator_active; }

// The counting allocator's hooks: an allocation of `bytes` and a release.
inline void thread_allocation_note_alloc(std::uint64_t bytes) {
  auto& c = internal::t_allocation_counters;
  c.current_bytes += static_cast<std::int64_t>(bytes);
  c.allocated_total += bytes;
  ++c.allocations;
}
inline void thread_allocation_note_free(std::uint64_t bytes) {
  internal::t_allocation_counters.current_bytes -= static_cast<std::int64_t>(bytes);
}
inline ThreadAllocationCounters thread_allocation_counters() {
  return internal::t_allocation_counters;
}

inline void allocation_total_add(std::int64_t delta) {
  internal::g_allocated_total.fetch_add(delta, std::memory_order_seq_cst);
}

// The total, read as 0 when it is not above 0.
inline std::uint64_t allocated_bytes_total() {
  const std::int64_t v = internal::g_allocated_total.load(std::memory_order_relaxed);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace knotwarden::base
