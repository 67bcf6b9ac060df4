// project_by: what one by() modulator makes of a traverser, for every step
// that projects through by() (group, group_count, project, select, path,
// value_map, ...). The forms that need only the value and the graph are
// answered by graph/element_accessors.hpp; a child traversal runs through the
// executor's child runners, which is why this lives in the traversal area.
//
// Runs on the traversal's thread under the lock the run holds.
#pragma once

#include <optional>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

class ByProjection;

// The run's graph; a run without one (plain values only) reads an empty
// graph, in which every element reference is stale.
const graph::TraversalGraph& run_graph(const TraversalContext& ctx);

// A value, none, or the error that ends the step. Property key: the stored
// value or map entry (none when missing); child traversal: the value of its
// first result (none when it yields nothing); Order and By.Count: none;
// T.label / T.id: the text, none without one; T.value / T.key: the value or
// key of a property or entry (an error for other values); identity: a copy of
// the value; JSON path: the value along the path; Column: the key or value of
// an entry, the keys or values of a map or record; a vertex-label list: an
// error.
Result<std::optional<value::TraverserValue>> project_by(TraversalContext& ctx,
                                                        const ByProjection& by,
                                                        const Traverser& t);

}  // namespace knotwarden::traversal::step
