/*
 * Decides whether a traverser's current object has a property key, for two filters that read it
 * differently. PresenceStep finds one key through key_present and compares the answer with
 * present_, so has and has_not share one lookup and its errors; its record tests make the same
 * comparison on a vertex or edge record already at hand. HasKeyStep matches any of its listed keys
 * and judges a property by the property's own key, where PresenceStep looks inside the property's
 * value.
 */
#include "knotwarden/traversal/step/filter_steps/key_steps.hpp"

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

// Whether the plain value `v` is an object holding `key`; any other value is
// the cast error that expected an object.
Result<bool> object_holds(const Value& v, std::string_view key) {
  const value::PropertyMap* obj = v.as_object();
  if (obj == nullptr) return fail(not_an_object_error(v));
  return obj->find(key) != nullptr;
}

// The presence test of has(key) and has_not(key). Only the key counts: a
// member whose value is null is present.
Result<bool> key_present(TraversalContext& ctx, const TraverserValue& v, std::string_view key) {
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return object_holds(*v.computed_value(), key);
    case TraverserKind::kVertex: {
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      // A removed vertex counts as lacking the key, so has drops it and has_not keeps it.
      return rec != nullptr && vertex_property(*rec, key) != nullptr;
    }
    case TraverserKind::kEdge: {
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      // This error leaves before present_ is compared, so a removed edge fails has and has_not
      // alike.
      if (rec == nullptr) return fail(stale_edge_error());
      return ctx.graph->with_edge_property(*rec, key, [](const value::Value* found) { return found != nullptr; });
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      // The key is sought inside the property's value, not matched against the property's name:
      // has("age") on an age property holding 32 gives the cast error from object_holds.
      KW_ASSIGN_OR_RETURN(const Value* current, referenced_property(ctx, v));
      return object_holds(*current, key);
    }
    case TraverserKind::kRecord:
      return record_field(*v.as_record(), key) != nullptr;
    case TraverserKind::kObject:
      return object_member(*v.as_object(), key) != nullptr;
    default:
      // Path properties and arrays end here, although HasKeyStep accepts a path property.
      return fail(kind_cast_error(kHasAcceptedKinds, v));
  }
}

}  // namespace

// ---- PresenceStep ----------------------------------------------------------------

void PresenceStep::display(std::string& out) const {
  out += present_ ? "has(" : "has_not(";
  value::write_script_string(out, key_);
  out += ')';
}

Result<bool> PresenceStep::test(TraversalContext& ctx, const Traverser& t) const {
  KW_ASSIGN_OR_RETURN(const bool present, key_present(ctx, t.value, key_));
  // Equality serves both forms: with present_ false, an absent key gives false == false, which
  // keeps the traverser.
  return present == present_;
}

// Agrees with test() on a live vertex, but starts from the record, so there is no lookup by
// reference and no removed case.
Result<bool> PresenceStep::test_vertex_record(const graph::VertexRecord& rec) const {
  return (vertex_property(rec, key_) != nullptr) == present_;
}

// The graph is a parameter because an edge's properties are read through it, not from the record
// alone.
Result<bool> PresenceStep::test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const {
  return g.with_edge_property(rec, key_, [&](const value::Value* found) { return (found != nullptr) == present_; });
}

// ---- HasKeyStep ------------------------------------------------------------------

void HasKeyStep::display(std::string& out) const {
  out += "has_key(";
  out += value::render_str_list(keys_, keys_.size());
  out += ')';
}

// An empty key list gives false here and in any_stored, so such a step keeps nothing.
bool HasKeyStep::listed(std::string_view key) const {
  for (const value::ShortString& k : keys_) {
    if (k.view() == key) return true;
  }
  return false;
}

// A property is tested by its own key without reading the graph; an element
// by its stored keys in the step's order; an object map by its first
// key-like entry alone.
Result<bool> HasKeyStep::test(TraversalContext& ctx, const Traverser& t) const {
  const TraverserValue& v = t.value;
  const auto any_stored = [this](const value::PropertyMap* props) {
    // An edge may come without a property map; that reads as having no keys.
    if (props == nullptr) return false;
    for (const value::ShortString& k : keys_) {
      if (props->find(k.view()) != nullptr) return true;
    }
    return false;
  };
  switch (v.kind()) {
    case TraverserKind::kVertexProperty:
      return listed(v.as_vertex_property()->key.view());
    case TraverserKind::kEdgeProperty:
      return listed(v.as_edge_property()->key.view());
    case TraverserKind::kPathProperty:
      return listed(v.as_path_property()->key.view());
    case TraverserKind::kVertex: {
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      return rec != nullptr && any_stored(&rec->properties);
    }
    case TraverserKind::kEdge: {
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      // Unlike key_present, a removed edge is dropped here without an error.
      if (rec == nullptr) return false;
      // The local holds the properties while any_stored reads the raw pointer taken from it.
      const graph::EdgeProperties props = ctx.graph->edge_properties(*rec);
      return any_stored(props.get());
    }
    case TraverserKind::kRecord: {
      const value::Record& r = *v.as_record();
      // A record without a key list has no key to match, and the loop below would dereference
      // null.
      if (r.keys == nullptr) return false;
      for (const value::ShortString& k : *r.keys) {
        if (listed(k.view())) return true;
      }
      return false;
    }
    case TraverserKind::kObject: {
      for (const value::TraverserMapEntry& e : *v.as_object()) {
        // The return sits inside the loop, so entries without a key-like text are skipped and the
        // first one with it decides. With keys_ holding only "a", an object with entries b then a
        // is dropped, and one with a then b is kept.
        if (const std::optional<std::string_view> key = key_like_text(e.key)) return listed(*key);
      }
      return false;
    }
    default:
      return fail(
          kind_cast_error({"vertex", "vertexProperty", "edge", "edgeProperty", "object"}, v));
  }
}

}  // namespace knotwarden::traversal::step
