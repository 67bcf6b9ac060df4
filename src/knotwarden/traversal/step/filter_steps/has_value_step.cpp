#include "knotwarden/traversal/step/filter_steps/has_value_step.hpp"

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/project_by.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal::step {

using value::Value;
using value::ValueKind;

bool value_matches(const Value& wanted, const Value& stored) {
  if (stored.is_null() || stored.kind() == ValueKind::List) return false;
  if (const value::PropertyMap* m = stored.as_property_map()) {
    for (const auto& entry : *m) {
      if (value::value_eq(wanted, entry.value())) return true;
    }
    return false;
  }
  if (const value::ValueMap* m = stored.as_map()) {
    for (const auto& entry : *m) {
      if (value::value_eq(wanted, entry.value())) return true;
    }
    return false;
  }
  return value::value_eq(wanted, stored);
}

void HasValueStep::display(std::string& out) const {
  out += "has_value(";
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    if (i > 0) out += ", ";
    value::write_value_json(out, wanted_[i]);
  }
  out += ')';
}

bool HasValueStep::any_wanted(const Value& stored) const {
  for (const Value& w : wanted_) {
    if (value_matches(w, stored)) return true;
  }
  return false;
}

Result<bool> HasValueStep::test(TraversalContext& ctx, const Traverser& t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  auto any_property = [&](const value::PropertyMap* props) {
    if (props == nullptr) return false;
    for (const auto& entry : *props) {
      if (any_wanted(entry.value())) return true;
    }
    return false;
  };
  if (const value::VertexRef* v = t.value.as_vertex()) {
    const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*v));
    return rec != nullptr && any_property(&rec->properties);
  }
  if (const value::EdgeRef* e = t.value.as_edge()) {
    const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(*e));
    return rec != nullptr && any_property(rec->properties.get());
  }
  if (t.value.as_vertex_property() != nullptr || t.value.as_edge_property() != nullptr) {
    const Value* stored = graph::element_property(g, t.value);
    return stored != nullptr && any_wanted(*stored);
  }
  if (const Value* computed = t.value.computed_value()) return any_wanted(*computed);
  return false;
}

}  // namespace knotwarden::traversal::step
