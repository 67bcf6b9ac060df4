// A small in-memory graph and path store behind PredicateContext, for the
// predicate tests: vertices and edges with ids, labels and properties that
// can be removed, path labels keyed by (path, label), and a plain
// resolution that turns references into detached records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/predicate/predicate_context.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::value::internal {

// One row of the vertex or edge table. The id is optional so that a test can produce an element
// that is present but has no id, which is reported differently from a removed one.
struct FakeElement {
  std::optional<std::string> id;
  std::vector<std::string> labels;
  PropertyMap props;
  bool removed = false;
};

// References are positions in two append-only tables. Lookups go through live(), which gives null
// for a removed or out-of-range slot, and each caller turns that null into its own answer: an
// error for ids, an empty result for labels, properties and resolution. Returned views and
// property pointers point into the tables, so adding another element of the same kind may
// invalidate them.
class FakePredicateContext : public PredicateContext {
 public:
  VertexRef add_vertex(std::string id, std::vector<std::string> labels, PropertyMap props = {}) {
    vertices_.push_back(FakeElement{std::move(id), std::move(labels), std::move(props), false});
    // The slot is the index of the row just pushed: the first vertex gets 0, the second 1. The
    // other member is a constant 1, and lookups here read the slot alone.
    return VertexRef{static_cast<std::uint32_t>(vertices_.size() - 1), 1};
  }
  EdgeRef add_edge(std::string id, std::vector<std::string> labels, PropertyMap props = {}) {
    edges_.push_back(FakeElement{std::move(id), std::move(labels), std::move(props), false});
    return EdgeRef{static_cast<std::uint32_t>(edges_.size() - 1), 1};
  }
  // Sets a flag and keeps the row, so the slots of the other vertices do not shift. The slot is
  // not range-checked; pass a reference that add_vertex returned.
  void remove(VertexRef v) { vertices_[v.slot].removed = true; }
  void set_no_id(VertexRef v) { vertices_[v.slot].id.reset(); }
  void label_path(PathRef path, std::string label, TraverserValue value) {
    // Labelling the same path with the same label again replaces the earlier value.
    path_labels_.insert_or_assign({path, std::move(label)}, std::move(value));
  }

  Result<std::string_view> vertex_id_text(VertexRef v) const override {
    return id_text(live(vertices_, v.slot), ElementKind::kVertex, "vertex has no id");
  }
  Result<std::string_view> edge_id_text(EdgeRef e) const override {
    return id_text(live(edges_, e.slot), ElementKind::kEdge, "edge has no id");
  }
  std::optional<std::string_view> vertex_label(VertexRef v) const override {
    return first_label(live(vertices_, v.slot));
  }
  std::optional<std::string_view> edge_label(EdgeRef e) const override {
    return first_label(live(edges_, e.slot));
  }
  const Value* vertex_property(VertexRef v, std::string_view key) const override {
    const FakeElement* el = live(vertices_, v.slot);
    return el != nullptr ? el->props.find(key) : nullptr;
  }
  const Value* edge_property(EdgeRef e, std::string_view key) const override {
    const FakeElement* el = live(edges_, e.slot);
    return el != nullptr ? el->props.find(key) : nullptr;
  }
  // An empty optional means there is nothing to resolve, such as a removed element or an absent
  // property; it is distinct from an optional that holds a null value. Lists and maps are resolved
  // recursively.
  Result<std::optional<Value>> resolve_plain_value(const TraverserValue& v) const override {
    if (const VertexRef* r = v.as_vertex()) {
      const FakeElement* el = live(vertices_, r->slot);
      if (el == nullptr) return std::optional<Value>();
      return std::optional<Value>(Value::vertex(record_of(*el)));
    }
    if (const EdgeRef* r = v.as_edge()) {
      const FakeElement* el = live(edges_, r->slot);
      if (el == nullptr) return std::optional<Value>();
      return std::optional<Value>(Value::edge(record_of(*el)));
    }
    if (const VertexPropertyValue* p = v.as_vertex_property()) {
      // Reads through vertex_property, so a removed vertex and a missing key both end in the empty
      // result.
      const Value* val = vertex_property(p->vertex, p->key.view());
      if (val == nullptr) return std::optional<Value>();
      return std::optional<Value>(clone_value(*val));
    }
    if (const Value* c = v.computed_value()) return std::optional<Value>(clone_value(*c));
    if (const TraverserValueList* items = v.as_array()) {
      ValueList out;
      for (const TraverserValue& item : *items) {
        auto r = resolve_plain_value(item);
        if (!r) return r;
        // An item that resolves to nothing becomes null instead of being dropped, so the list
        // keeps its length and positions: [live vertex, removed vertex] gives [record, null].
        out.push_back(r->has_value() ? std::move(**r) : Value::null());
      }
      return std::optional<Value>(Value::list(std::move(out)));
    }
    if (const TraverserValueMap* m = v.as_object()) {
      PropertyMap out;
      for (const auto& e : *m) {
        auto r = resolve_plain_value(e.value);
        if (!r) return r;
        // Precondition: each map key is a computed string. Both pointers are dereferenced without
        // a check, so a key of another kind must not reach this point.
        out.insert(ShortString(e.key.computed_value()->as_string()->view()),
                   r->has_value() ? std::move(**r) : Value::null());
      }
      return std::optional<Value>(Value::object(std::move(out)));
    }
    return std::optional<Value>();
  }
  std::optional<TraverserValue> path_label_value(PathRef path,
                                                 std::string_view label) const override {
    // The map key owns its label, so the view is copied into a string for the lookup.
    const auto it = path_labels_.find({path, std::string(label)});
    if (it == path_labels_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The range test has to come first, since the removed flag is read from the row itself.
  static const FakeElement* live(const std::vector<FakeElement>& table, std::uint32_t slot) {
    if (slot >= table.size() || table[slot].removed) return nullptr;
    return &table[slot];
  }
  // Separates two failures: a null row reports ElementRemoved with the element kind, while a live
  // row without an id reports InvalidElementState with the given message.
  static Result<std::string_view> id_text(const FakeElement* el, ElementKind kind,
                                          const char* no_id) {
    if (el == nullptr) return fail(error::box_graph_error(error::GraphError::ElementRemoved{kind}));
    if (!el->id)
      return fail(error::box_graph_error(error::GraphError::InvalidElementState{no_id}));
    return std::string_view(*el->id);
  }
  static std::optional<std::string_view> first_label(const FakeElement* el) {
    if (el == nullptr || el->labels.empty()) return std::nullopt;
    return std::string_view(el->labels.front());
  }
  // Works on a copy of the properties, so adding the id entry leaves the stored element unchanged.
  // An element without an id still yields a record here, although asking for its id text fails.
  static PropertyMap record_of(const FakeElement& el) {
    PropertyMap m = el.props;
    m.insert("id", Value::string(ShortString(el.id.value_or(""))));
    return m;
  }

  std::vector<FakeElement> vertices_;
  std::vector<FakeElement> edges_;
  std::map<std::pair<PathRef, std::string>, TraverserValue> path_labels_;
};

}  // namespace knotwarden::value::internal
