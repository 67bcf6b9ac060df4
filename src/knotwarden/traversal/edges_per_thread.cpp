#include "knotwarden/traversal/edges_per_thread.hpp"

#include <atomic>

namespace knotwarden::traversal {

namespace {

// A run reads it at each step that may take threads; a test sets it
// between runs.
std::atomic<std::uint64_t> per_thread{kEdgesPerThread};

}  // namespace

std::uint64_t edges_per_thread() { return per_thread.load(std::memory_order_relaxed); }

void set_edges_per_thread_for_testing(std::uint64_t edges) {
  per_thread.store(edges == 0 ? kEdgesPerThread : edges, std::memory_order_relaxed);
}

}  // namespace knotwarden::traversal
