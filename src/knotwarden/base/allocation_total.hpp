// The process-wide byte total of the counting allocator. The allocator that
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

inline void allocation_total_add(std::int64_t delta) {
  internal::g_allocated_total.fetch_add(delta, std::memory_order_seq_cst);
}

// The total, read as 0 when it is not above 0.
inline std::uint64_t allocated_bytes_total() {
  const std::int64_t v = internal::g_allocated_total.load(std::memory_order_relaxed);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace knotwarden::base
