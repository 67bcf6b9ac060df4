// The two shapes every import takes: into a live shared graph as one unit,
// and into a new private graph. Shared by the GraphML and GraphSON entries.
#pragma once

#include <string_view>
#include <utility>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/import_budget.hpp"

namespace knotwarden::io {

// Runs `read(graph, budget)` (returning Result<T>) on the graph under its
// write lock, inside one unit: the budget is checked once more after the
// read, then the unit commits; any failure, or an exception, rolls it back
// so the graph is left exactly as it was. The unit is a bulk unit: its
// edges wait and go in packed after the read, still under the lock, so that
// readers find them in place and the last budget check counts them.
//
// import_in_unit does the same on a graph the caller already holds for
// writing; inside an open unit it is a nested one, so it also ends with the
// unit around it.
template <typename Read>
auto import_in_unit(graph::TraversalGraph& g, const value::PropertyMap* options, std::string_view label,
                    Read&& read)
    -> decltype(read(std::declval<graph::TraversalGraph&>(), std::declval<ImportBudget&>())) {
  using R = decltype(read(std::declval<graph::TraversalGraph&>(), std::declval<ImportBudget&>()));
  ImportBudget budget = import_memory_budget(g, options, label);
  const std::uint64_t elements_before = g.live_vertex_count() + g.live_edge_count();
  const std::uint64_t start = g.begin_bulk_unit();
  bool faulted = false;
  R result = [&]() -> R {
    try {
      R r = read(g, budget);
      if (!r.has_value()) return r;
      g.settle_held_back();
      if (auto checked = budget.check(g); !checked.has_value()) return fail(std::move(checked).error());
      return r;
    } catch (...) {
      faulted = true;
      return fail(graph::internal_unit_fault(label));
    }
  }();
  if (faulted) {
    g.rollback_unit(start, graph::RollbackReason::failed(std::string(graph::kPanicRollbackMessage)));
    return result;
  }
  if (!result.has_value()) {
    g.rollback_unit(start, graph::RollbackReason::failed(graph::error_display_text(result.error())));
    return result;
  }
  g.shrink_id_indexes_to_fit();
  if (auto committed = g.commit_unit(start); !committed.has_value()) {
    return fail(std::move(committed).error());
  }
  // The unit's log went with the commit: what the growth left behind goes
  // back too, so that a budget costs the graph no memory of its own.
  g.give_back_spare(elements_before);
  return result;
}

template <typename Read>
auto import_as_unit(graph::SharedGraph& shared, const value::PropertyMap* options,
                    std::string_view label, Read&& read)
    -> decltype(read(std::declval<graph::TraversalGraph&>(), std::declval<ImportBudget&>())) {
  graph::WriteGuard guard(shared);
  return import_in_unit(guard.graph(), options, label, std::forward<Read>(read));
}

// Runs `read(graph)` (returning Result<T>) on a new graph that nobody else
// sees yet; edges wait and go in packed at the end. Answers the graph, or the
// failure (the graph is dropped).
template <typename Read>
Result<graph::TraversalGraph> load_new_graph(Read&& read) {
  graph::TraversalGraph g;
  {
    const graph::BulkLoad load(g, 0, 0);
    KW_TRY(read(g));
  }
  return g;
}

}  // namespace knotwarden::io
