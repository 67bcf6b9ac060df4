/*
 * Answers a predicate's questions by turning each value-level reference into an element reference
 * and reading the graph's record for it. A missing element gives nullopt or nullptr from label and
 * property lookups, while id lookups hand on the graph helper's Result. Returned views and
 * pointers refer to storage this class does not own.
 */
#include "knotwarden/traversal/graph_predicate_context.hpp"

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"

namespace knotwarden::traversal {

using graph::to_element_ref;

Result<std::string_view> GraphPredicateContext::vertex_id_text(value::VertexRef v) const {
  // The qualifier is needed: the bare name would find this one-argument method and hide the graph
  // helper.
  return graph::vertex_id_text(graph_, v);
}

Result<std::string_view> GraphPredicateContext::edge_id_text(value::EdgeRef e) const {
  return graph::edge_id_text(graph_, e);
}

std::optional<std::string_view> GraphPredicateContext::vertex_label(value::VertexRef v) const {
  const graph::VertexRecord* rec = graph_.vertex(to_element_ref(v));
  // The empty test guards front(), which needs at least one label. Only the first label is
  // reported, so labels {a, b} give a.
  if (rec == nullptr || rec->labels.empty()) return std::nullopt;
  return rec->labels.front().view();
}

std::optional<std::string_view> GraphPredicateContext::edge_label(value::EdgeRef e) const {
  const graph::EdgeRecord* rec = graph_.edge(to_element_ref(e));
  if (rec == nullptr) return std::nullopt;
  return graph_.edge_label_text(rec->label);
}

const value::Value* GraphPredicateContext::vertex_property(value::VertexRef v,
                                                           std::string_view key) const {
  const graph::VertexRecord* rec = graph_.vertex(to_element_ref(v));
  // Null covers both a missing vertex and a missing key; callers cannot tell them apart.
  return rec != nullptr ? rec->properties.find(key) : nullptr;
}

const value::Value* GraphPredicateContext::edge_property(value::EdgeRef e,
                                                         std::string_view key) const {
  const graph::EdgeRecord* rec = graph_.edge(to_element_ref(e));
  // An edge that never had a property has no map: it holds no key.
  return rec != nullptr ? graph_.edge_property_value(*rec, key) : nullptr;
}

Result<std::optional<value::Value>> GraphPredicateContext::resolve_plain_value(
    const value::TraverserValue& v) const {
  // A value whose element is gone resolves to nothing rather than failing:
  // the comparison then simply does not hold.
  if (const value::VertexRef* r = v.as_vertex(); r && !graph_.vertex_live(to_element_ref(*r))) {
    return std::optional<value::Value>();
  }
  if (const value::EdgeRef* r = v.as_edge(); r && !graph_.edge_live(to_element_ref(*r))) {
    return std::optional<value::Value>();
  }
  // A property counts as gone when its owning vertex is, so the owner's liveness is tested.
  if (const auto* p = v.as_vertex_property(); p && !graph_.vertex_live(to_element_ref(p->vertex))) {
    return std::optional<value::Value>();
  }
  if (const auto* p = v.as_edge_property(); p && !graph_.edge_live(to_element_ref(p->edge))) {
    return std::optional<value::Value>();
  }
  // A resolver error returns here, keeping failure distinct from the empty optional above.
  KW_ASSIGN_OR_RETURN(value::Value plain, graph::resolve_plain_value(graph_, v));
  return std::optional<value::Value>(std::move(plain));
}

std::optional<value::TraverserValue> GraphPredicateContext::path_label_value(
    value::PathRef path, std::string_view label) const {
  // Must come before the dereference below.
  if (arena_ == nullptr) return std::nullopt;
  return value::path_arena_lookup(*arena_, path, label);
}

}  // namespace knotwarden::traversal
