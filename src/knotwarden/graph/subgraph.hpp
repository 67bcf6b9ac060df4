// Subgraph extraction: copying chosen edges of a graph, with both endpoint
// vertices, into another graph (to_graph(), and reading a subgraph side
// effect). Copies carry ids, labels and property values; the target's own
// checks apply as they are added. An edge or vertex whose id the target
// already holds is left as the target has it, so each is copied once.
//
// The caller holds the source's lock and owns the target (a new graph is
// private until returned); nothing here locks.
#pragma once

#include <span>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_ref.hpp"

namespace knotwarden::graph {

class TraversalGraph;

// Copies the edges in order; vertices reach the target in the order the
// edges first reach them. A removed edge or endpoint fails the copy with the
// removed-element error; what was copied before stays in the target. After
// the edges, a target whose schema is empty takes a copy of the source's
// (read under the source schema's lock, installed in one unit of the
// target), even when no edge was copied.
Status copy_subgraph_edges(const TraversalGraph& source, std::span<const ElementRef> edges,
                           TraversalGraph& target);

}  // namespace knotwarden::graph
