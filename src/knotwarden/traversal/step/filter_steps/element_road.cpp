/*
 * Looks up what a has-step tests behind a traverser's value and builds the errors for values it
 * cannot use. Element references go through live_vertex() or live_edge() first, and property
 * lookups build on the records these return. referenced_value() puts token handling in front of
 * referenced_property(). Found values come back as pointers into the graph, the map, the record or
 * the caller's token, so they are good only while that owner stays unchanged.
 */
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"

#include <algorithm>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

// A context without a graph gives the same nullptr as a stale reference, so callers need one check
// for both.
const graph::VertexRecord* live_vertex(const TraversalContext& ctx, value::VertexRef r) {
  return ctx.graph != nullptr ? ctx.graph->vertex(graph::to_element_ref(r)) : nullptr;
}

const graph::EdgeRecord* live_edge(const TraversalContext& ctx, value::EdgeRef r) {
  return ctx.graph != nullptr ? ctx.graph->edge(graph::to_element_ref(r)) : nullptr;
}

const value::Value* vertex_property(const graph::VertexRecord& rec, std::string_view key) {
  return rec.properties.find(key);
}

const value::Value* edge_property(const graph::TraversalGraph& g, const graph::EdgeRecord& rec,
                                  std::string_view key) {
  return g.edge_property_value(rec, key);
}

// The value must be a property reference: whatever is not a vertex property is read as an edge
// property without a further check.
Result<const value::Value*> referenced_property(const TraversalContext& ctx,
                                                const value::TraverserValue& v) {
  if (const value::VertexPropertyValue* p = v.as_vertex_property()) {
    const graph::VertexRecord* rec = live_vertex(ctx, p->vertex);
    const value::Value* found = rec != nullptr ? vertex_property(*rec, p->key.view()) : nullptr;
    if (found == nullptr) return fail(property_not_found_error(p->key.view(), "vertex"));
    return found;
  }
  const value::EdgePropertyValue* p = v.as_edge_property();
  const graph::EdgeRecord* rec = live_edge(ctx, p->edge);
  // A record found by live_edge() implies that the graph is set, which makes the dereference
  // valid.
  const value::Value* found = rec != nullptr ? edge_property(*ctx.graph, *rec, p->key.view()) : nullptr;
  if (found == nullptr) return fail(property_not_found_error(p->key.view(), "edge"));
  return found;
}

Result<const value::Value*> referenced_value(const TraversalContext& ctx,
                                             const value::TraverserValue& v,
                                             std::optional<value::Value>& token) {
  // Tokens are tried first because a stored property may share the token's key and would otherwise
  // be returned in its place. This reads the graph without a null check.
  token = graph::token_value(*ctx.graph, v);
  if (token) return &*token;
  return referenced_property(ctx, v);
}

const value::TraverserValue* record_field(const value::Record& r, std::string_view key) {
  // A record may lack its key list, or hold lists of unequal length; with 3 keys and 2 values only
  // the first 2 fields are searched.
  const std::size_t n = std::min(r.keys ? r.keys->size() : 0, r.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((*r.keys)[i].view() == key) return &r.values[i];
  }
  return nullptr;
}

const value::TraverserValue* object_member(const value::TraverserValueMap& m,
                                           std::string_view key) {
  return m.get(value::TraverserValue::computed(value::string_value_from_text(key)));
}

// The returned text is a view into the key, which must outlive it. A computed key that is not a
// string ends with none.
std::optional<std::string_view> key_like_text(const value::TraverserValue& key) {
  if (const value::Value* v = key.computed_value()) {
    if (const value::ShortString* s = v->as_string()) return s->view();
    return std::nullopt;
  }
  if (const value::VertexPropertyValue* p = key.as_vertex_property()) return p->key.view();
  if (const value::EdgePropertyValue* p = key.as_edge_property()) return p->key.view();
  return std::nullopt;
}

Error kind_cast_error(std::span<const std::string_view> expected, const value::TraverserValue& v) {
  return error::type_mismatch_error_for_kind(expected, v.kind());
}

// A span cannot be made from a braced list, so this overload serves calls that write the kinds in
// place.
Error kind_cast_error(std::initializer_list<std::string_view> expected,
                      const value::TraverserValue& v) {
  return error::type_mismatch_error_for_kind(expected, v.kind());
}

Error stale_edge_error() { return error::type_mismatch_error({"edge"}, "null"); }

Error not_an_object_error(const value::Value& v) {
  return error::type_mismatch_error({"object"}, value::value_type_name(v));
}

// The key is copied into the error, so it may come from a value that goes away before the error is
// read.
Error property_not_found_error(std::string_view key, std::string_view element_type) {
  return error::box_value_error(error::ValueOpError(
      error::ValueOpError::PropertyNotFound{std::string(key), element_type}));
}

GraphPredicateContext predicate_context(const TraversalContext& ctx) {
  return GraphPredicateContext(*ctx.graph, &ctx.path_arena);
}

}  // namespace knotwarden::traversal::step
