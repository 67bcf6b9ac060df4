/*
 * Turns a graph's memory settings into a budget and measures an import against it.
 * import_memory_budget fixes the limit, the starting figures and one of two ways to measure; check
 * later works out the bytes reached from that same starting point and fails once they pass the
 * limit. Where allocations are counted the importing thread's own figures serve, otherwise growth
 * is estimated from the number of elements. The starting figures must therefore be taken before
 * the import adds anything.
 */
#include "knotwarden/io/import_budget.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/own_memory_mark.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/memory_budget.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::io {

namespace {

// Unsigned sums wrap, so a result below an operand means overflow; clamping to the maximum keeps a
// huge total huge instead of letting it pass as a small one.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t element_count(const graph::TraversalGraph& g) {
  return add_saturating(g.live_vertex_count(), g.live_edge_count());
}

}  // namespace

unsigned ImportBudget::run_threads() const {
  return mode == Mode::kOff ? 0 : std::min(base::os::usable_cores(), 2u);
}

bool ImportBudget::reserve_guess(graph::TraversalGraph& graph, std::uint64_t vertices,
                                 std::uint64_t edges) const {
  if (mode != Mode::kOff) return false;
  // No table holds more than a slot number can name.
  const std::uint64_t cap = graph::kNoSlot;
  try {
    graph.reserve(static_cast<std::size_t>(std::min(vertices, cap)), static_cast<std::size_t>(std::min(edges, cap)));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

ImportBudget import_memory_budget(const graph::TraversalGraph& graph,
                                  const value::PropertyMap* options, std::string_view label) {
  ImportBudget b;
  b.label = label;
  const value::PropertyMap none;
  auto limit = traversal::parse_memory_option(options ? *options : none, graph.execution_policy());
  if (!limit.has_value() || !limit->has_value()) return b;
  b.limit = **limit;
  b.bytes_at_start = graph.memory_total_bytes();
  if (base::allocations_counted()) {
    // The graph's footprint plus what the importing thread adds: what other
    // graphs of the process hold is not this import's.
    b.mode = ImportBudget::Mode::kAllocator;
    b.thread_at_start = base::OwnMemoryMark::now(b.bytes_at_start).thread_bytes;
    return b;
  }
  b.mode = ImportBudget::Mode::kEstimate;
  b.elements_at_start = element_count(graph);
  // 128 is the floor: 1000 elements in 500,000 bytes give 500 each, while 10 elements in 640 bytes
  // average 64 and are taken as 128.
  b.bytes_per_element =
      b.elements_at_start == 0
          ? 128
          : std::max<std::uint64_t>(128, b.bytes_at_start / b.elements_at_start);
  return b;
}

Status ImportBudget::check(const graph::TraversalGraph& graph) const {
  std::uint64_t reached = 0;
  switch (mode) {
    case Mode::kOff:
      return {};
    case Mode::kAllocator:
    {
      // What the thread took from others counts as if it had allocated it.
      const base::OwnMemoryMark mark{bytes_at_start, thread_at_start - held_elsewhere};
      if (!mark.grew()) return {};
      reached = mark.in_use();
      break;
    }
    case Mode::kEstimate: {
      const std::uint64_t now = element_count(graph);
      // The counts are unsigned, so a graph now smaller than at the start must count as no growth,
      // not as a wrapped, enormous one.
      const std::uint64_t added = now > elements_at_start ? now - elements_at_start : 0;
      std::uint64_t growth = 0;
      if (__builtin_mul_overflow(added, bytes_per_element, &growth)) {
        growth = std::numeric_limits<std::uint64_t>::max();
      }
      growth = add_saturating(growth, copied_bytes);
      // With nothing added the import passes, even if the graph already stood above the limit at
      // its start.
      if (growth == 0) return {};
      // From 500,000 bytes at 500 per element, 4096 adds without copies reach 2,548,000.
      reached = add_saturating(bytes_at_start, growth);
      break;
    }
  }
  if (reached <= limit) return {};
  return fail(error::box_graph_error(error::GraphError::ResourceLimitExceeded{
      label, "memory.limit", limit, reached}));
}

}  // namespace knotwarden::io
