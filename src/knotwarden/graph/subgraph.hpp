// Subgraph extraction: copying chosen edges of a graph, with both endpoint
// vertices, into another graph (to_graph(), and reading a subgraph side
// effect). Copies carry ids, labels and property values; the target's own
// checks apply as they are added. An edge or vertex whose id the target
// already holds is left as the target has it, so each is copied once.
//
// The caller holds the source's lock and owns the target (a new graph is
// private until returned); nothing here locks.
#pragma once

#include <optional>
#include <span>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

// Copies the edges in order; vertices reach the target in the order the
// edges first reach them. A removed edge or endpoint fails the copy with the
// removed-element error; what was copied before stays in the target. After
// the edges, a target whose schema is empty takes a copy of the source's
// (read under the source schema's lock, installed in one unit of the
// target), even when no edge was copied.
Status copy_subgraph_edges(const TraversalGraph& source, std::span<const ElementRef> edges,
                           TraversalGraph& target);

// A new graph holding what `source` holds: its options, schema, and every
// vertex and edge with its id, labels and properties, added in slot order
// (so a source whose slots were never reused, a graph fresh from a file, is
// copied with its orders). None when `source` has definitions (saved
// queries, compression rules): those the copy does not carry. The caller
// holds the source's lock or owns it.
Result<std::optional<TraversalGraph>> copy_plain_graph(const TraversalGraph& source);

}  // namespace knotwarden::graph
