// The graph access of a whole-script unit (an atomic run or a dry run).
//
// Such a run holds the graph's write lock for the whole evaluation, with one
// unit open. The lock is not re-entrant, so nothing the script does may
// lock that graph again: terminals, administrative calls and graph reads
// inside the script reach the held graph through this header instead, and
// their writes join the open unit (as nested units). The registration is
// per thread: only the thread that runs the script sees the held graph.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/graph_ops.hpp"
#include "knotwarden/graph/shared_graph.hpp"

namespace knotwarden::script {

// The graph a whole-script unit of this thread holds for `g`, else null.
graph::TraversalGraph* unit_graph_of(const graph::SharedGraph& g) noexcept;

// The operations of `g` for a call made by a script: the unit's own access
// when this thread's whole-script unit holds `g` (no lock is taken), else the
// shared graph itself (each operation takes the lock).
graph::GraphOps& graph_ops_of(graph::SharedGraph& g);

// The refusal of an operation that would change `op`'s graph while this
// thread holds it for reading only (it cannot wait for the write lock).
Error held_for_reading_refusal(std::string_view op);

// The road of every operation a script calls on a whole graph (schemas,
// figures, files, definitions): `body` gets the graph to work on and its
// answer is the operation's. Inside a whole-script unit that is the unit's
// graph, so a write joins the unit and ends with it; a graph this thread
// holds already is read in place; otherwise the call takes the lock for
// itself. Never waits for a lock this thread holds.
template <typename Body>
auto on_graph_to_read(const graph::SharedGraph& g, Body&& body)
    -> decltype(body(std::declval<const graph::TraversalGraph&>())) {
  if (const graph::TraversalGraph* held = graph::graph_held_by_this_thread(g)) return body(*held);
  const graph::ReadGuard guard(g);
  return body(guard.graph());
}

// As on_graph_to_read, for an operation that may write: `body` answers a
// Result or a Status, and a graph held only for reading refuses the call
// with held_for_reading_refusal(op).
template <typename Body>
auto on_graph_to_write(graph::SharedGraph& g, std::string_view op, Body&& body)
    -> decltype(body(std::declval<graph::TraversalGraph&>())) {
  if (graph::TraversalGraph* unit = unit_graph_of(g)) return body(*unit);
  if (graph::graph_held_by_this_thread(g) != nullptr) return fail(held_for_reading_refusal(op));
  graph::WriteGuard guard(g);
  return body(guard.graph());
}

// Registers `held` as the graph of `g` on this thread while it lives. The
// caller holds g's write lock for at least as long.
class UnitGraphRegistration {
 public:
  UnitGraphRegistration(const graph::SharedGraph& g, graph::TraversalGraph& held);
  UnitGraphRegistration(const UnitGraphRegistration&) = delete;
  UnitGraphRegistration& operator=(const UnitGraphRegistration&) = delete;
  ~UnitGraphRegistration();

 private:
  const graph::SharedGraph* shared_;
  graph::TraversalGraph* held_;
  UnitGraphRegistration* prev_;
  std::unique_ptr<graph::GraphOps> ops_;
  friend graph::TraversalGraph* unit_graph_of(const graph::SharedGraph& g) noexcept;
  friend graph::GraphOps& graph_ops_of(graph::SharedGraph& g);
};

}  // namespace knotwarden::script
