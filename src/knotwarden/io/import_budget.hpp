// ImportBudget: the memory budget of one GraphML or GraphSON import into a
// live graph. It is armed from the graph's `memory.limit` and
// `memory.headroom` (or the caller's run options), then consulted once per
// 4096 added vertices and edges, once per MiB of values copied into them,
// and once after the read, so that a file far larger than the budget stops
// early instead of after it has filled memory.
//
// Owned by one import on one thread; only the countdown and the copied
// bytes change after arming.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knotwarden/error/result.hpp"

namespace knotwarden::value {
class PropertyMap;
}  // namespace knotwarden::value
namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::io {

inline constexpr std::uint32_t kBudgetCheckInterval = 4096;
// Bytes copied into elements from elsewhere between two measures.
inline constexpr std::uint64_t kBudgetCopyStep = std::uint64_t{1} << 20;

struct ImportBudget {
  enum class Mode : std::uint8_t { kOff, kAllocator, kEstimate };

  std::string_view label;  // "GraphML import" or "GraphSON import"; static text
  Mode mode = Mode::kOff;
  std::uint64_t limit = 0;
  std::int64_t thread_at_start = 0;  // kAllocator: what the importing thread held at the start
  std::uint64_t bytes_at_start = 0;
  std::uint64_t elements_at_start = 0;
  std::uint64_t bytes_per_element = 128;
  std::uint32_t countdown = kBudgetCheckInterval;
  // kEstimate: the bytes of values copied into elements (a key's default),
  // which the element count does not tell.
  std::uint64_t copied_bytes = 0;
  std::uint64_t copied_since_check = 0;
  // kAllocator: what other threads allocated for this import and handed
  // to the importing thread (records a scan worker built), which that
  // thread's counters do not see until it frees them.
  std::int64_t held_elsewhere = 0;

  static ImportBudget off() { return ImportBudget{}; }

  // One more vertex or edge was added: measures every 4096th time.
  Status note_added(const graph::TraversalGraph& graph) {
    if (mode == Mode::kOff) return {};
    const std::uint32_t before = countdown;
    if (countdown > 0) --countdown;
    if (before > 1) return {};
    countdown = kBudgetCheckInterval;
    return check(graph);
  }
  // Whether `waiting` adds reach where the budget next measures (never
  // when off): a run of adds that ends there lets it measure after the
  // same adds as one by one, and an error inside the run come first.
  bool run_reaches_measure(std::size_t waiting) const {
    return mode != Mode::kOff && waiting >= std::max<std::uint32_t>(countdown, 1);
  }
  // `added` more vertices or edges went in from a run: measures where it
  // would have after each.
  Status note_added_run(const graph::TraversalGraph& graph, std::size_t added) {
    for (std::size_t i = 0; i < added; ++i) KW_TRY(note_added(graph));
    return {};
  }
  // The threads a run goes in on where the caller chose none: as the graph
  // chooses by the run's length (0), or under a budget, whose runs are too
  // short for that choice (a few thousand adds), two: on one the run
  // would go in one by one, and more cost more in hand-offs than they save
  // over so few.
  unsigned run_threads() const;
  // A value of `bytes` heap bytes was copied into an element (a key's
  // default, written once in the file): measures once the copies since the
  // last measure reach kBudgetCopyStep, so that a small file whose copies
  // fill memory stops as it passes the limit.
  Status note_copied(const graph::TraversalGraph& graph, std::uint64_t bytes) {
    if (mode == Mode::kOff || bytes == 0) return {};
    copied_bytes += bytes;
    copied_since_check += bytes;
    if (copied_since_check < kBudgetCopyStep) return {};
    copied_since_check = 0;
    return check(graph);
  }
  // The importing thread took `bytes` that another thread allocated for
  // this import (a region's records, built by a scan worker): counted from
  // now on, and measured now. Freed on the importing thread, they leave
  // its counters as they came in.
  Status note_held(const graph::TraversalGraph& graph, std::uint64_t bytes) {
    if (mode != Mode::kAllocator || bytes == 0) return {};
    held_elsewhere += static_cast<std::int64_t>(bytes);
    return check(graph);
  }
  // kAllocator: another thread allocated `bytes` for this import that the
  // importing thread frees (texts a helper made for the records it
  // places): counted from now on, measured with the adds they go with.
  void note_made_elsewhere(std::uint64_t bytes) {
    if (mode == Mode::kAllocator) held_elsewhere += static_cast<std::int64_t>(bytes);
  }
  // Measures now (the check after the read).
  Status check(const graph::TraversalGraph& graph) const;
  // Room in the graph's tables for about this many more vertices and edges,
  // guessed by a reader from its input's size. Only without a budget: a
  // guess that overshoots must not stop an import that would fit. Room the
  // system cannot give is no failure; the tables then grow as they fill.
  bool reserve_guess(graph::TraversalGraph& graph, std::uint64_t vertices, std::uint64_t edges) const;
};

// The budget of an import into `graph`, labelled `label` (a static text).
// `options` (the caller's run options) override the graph's own memory
// settings when given. No limit configured, or an invalid configuration,
// gives a budget that is off.
ImportBudget import_memory_budget(const graph::TraversalGraph& graph,
                                  const value::PropertyMap* options, std::string_view label);

}  // namespace knotwarden::io
