// Resolution of traverser values against the graph: the one way a value
// leaves a traversal. Element references become detached vertex and edge
// records (properties, then "label" and "id"; an edge adds "id", "_from",
// "_to" and "label"), element properties their current value, composites are
// resolved part by part. The result refers to nothing in the graph and holds
// no compressed text.
//
// Sits in the graph area: it reads the TraversalGraph under the access the
// caller already holds (shared or exclusive); only a Graph value takes the
// read lock of its own, separately shared graph. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

class TraversalGraph;
class SharedGraph;

constexpr ElementRef to_element_ref(value::VertexRef r) { return {r.slot, r.stamp}; }
constexpr ElementRef to_element_ref(value::EdgeRef r) { return {r.slot, r.stamp}; }
constexpr value::VertexRef to_vertex_ref(ElementRef r) { return {r.slot, r.stamp}; }
constexpr value::EdgeRef to_edge_ref(ElementRef r) { return {r.slot, r.stamp}; }

// The detached plain value of any traverser value. The first failure of a
// composite ends the resolution (stale references fail with ElementRemoved).
Result<value::Value> resolve_plain_value(const TraversalGraph& g, const value::TraverserValue& v);

// A Vertex record: stored properties in stored order, "label" (the first
// label, when there is one), "id" (unless a stored property already is "id").
Result<value::Value> vertex_record_value(const TraversalGraph& g, value::VertexRef r);
// An Edge record: stored properties, then "id", "_from", "_to" and "label"
// (null without a label), each replacing a stored property of that name in place.
Result<value::Value> edge_record_value(const TraversalGraph& g, value::EdgeRef r);

// A property read through its element: for a token (the value of id(),
// label() or labels()) "labels", "label" and "id" name the element's own
// labels, label and id; every other key, and these keys in the other forms,
// the stored property, or null when there is none.
Result<value::Value> vertex_property_value(const TraversalGraph& g, std::string_view key,
                                           value::VertexRef r, value::PropertyRefForm form);
Result<value::Value> edge_property_value(const TraversalGraph& g, std::string_view key,
                                         value::EdgeRef r, value::PropertyRefForm form);

// The whole graph as {"vertices": [...], "edges": [...]}, under the graph's
// read lock (released on every exit), or through the guard of it that this
// thread already holds, since the lock is not re-entrant.
Result<value::Value> resolve_graph_value(const SharedGraph& g);

// The export of a graph under the caller's access: the records of the live
// vertices, then of the live edges, each in table order and at most `limit`
// of each when a limit is given.
Result<value::Value> list_vertex_values(const TraversalGraph& g,
                                        std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace knotwarden::graph
