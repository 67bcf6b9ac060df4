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

#include "knotwarden/graph/graph_ops.hpp"
#include "knotwarden/graph/shared_graph.hpp"

namespace knotwarden::script {

// The graph a whole-script unit of this thread holds for `g`, else null.
graph::TraversalGraph* unit_graph_of(const graph::SharedGraph& g) noexcept;

// The operations of `g` for a call made by a script: the unit's own access
// when this thread's whole-script unit holds `g` (no lock is taken), else the
// shared graph itself (each operation takes the lock).
graph::GraphOps& graph_ops_of(graph::SharedGraph& g);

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
