// The side effects a traversal source declares with with_side_effect, put
// into a run's table before its first step runs. Declarations are applied in
// the order the script made them, so a later one of a name replaces an
// earlier one; with_sack and with_path records leave the table alone.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {
class SideEffectTable;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::compiler {

// The binding that with_side_effect(name, graph) records: the script layer
// accepts only a graph that is a plain in-memory graph and hands it over as
// one share.
class GraphSideEffectBinding : public SourceBinding {
 public:
  virtual std::shared_ptr<graph::SharedGraph> shared_graph() const = 0;
};

// Walks the source option records at the head of `traversal` (the records
// g.with_*() left before the start step). Fails when a declared value holds
// compressed text that does not decode; the entries before it stay declared.
Status declare_source_side_effects(SideEffectTable& table,
                                   const ScriptGraphTraversalSource& traversal);

// What a traversal's source records ask of the host before it runs. A
// graph handed to with_side_effect(name, graph) that the script did not
// build itself is written by subgraph(), so the run must be allowed to
// create data; and the traversal loses the leave a script has to write its
// own graph unasked, or it could write a host graph through that key.
struct SourceAccessRequests {
  // At most one: ("with_side_effect", Create on any data).
  std::vector<std::pair<std::string, error::AccessRequestBuf>> pending;
  // Creating, changing and deleting data, schema and definitions pass
  // unasked: the source's graph is the script's own and no host graph was
  // handed in.
  bool writes_exempt = false;
};

SourceAccessRequests source_access_requests(const ScriptGraphTraversalSource& traversal);

}  // namespace knotwarden::traversal::compiler
