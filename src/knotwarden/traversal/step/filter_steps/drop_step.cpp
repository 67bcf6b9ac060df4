#include "knotwarden/traversal/step/filter_steps/drop_step.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/mutation_support.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

namespace {

constexpr std::string_view kDroppableKinds[] = {"vertex", "vertexProperty", "edge",
                                                "edgeProperty"};

// What the cast error calls a value drop() cannot remove: a token (id(),
// label(), labels()) by the type of what it stands for, anything else as
// every refused input is named.
std::string undroppable_kind(const graph::TraversalGraph& g, const value::TraverserValue& v) {
  if (v.kind() == value::TraverserKind::kVertexProperty ||
      v.kind() == value::TraverserKind::kEdgeProperty) {
    if (Result<value::Value> resolved = graph::resolve_plain_value(g, v)) {
      return std::string(value::value_type_name(*resolved));
    }
  }
  return value_kind_text(v);
}

Error undroppable(const graph::TraversalGraph& g, const value::TraverserValue& v) {
  return error::type_mismatch_error(kDroppableKinds, undroppable_kind(g, v));
}

}  // namespace

Result<bool> DropStep::test(TraversalContext& ctx, const Traverser& t) const {
  const value::TraverserValue& v = t.value;
  // A token stands for the element's id or label, not for a stored property
  // that happens to share the key: removing the property under that key
  // would lose data the traversal never named.
  if (const value::VertexPropertyValue* p = v.as_vertex_property(); p != nullptr && p->is_token()) {
    return fail(undroppable(*ctx.graph, v));
  }
  if (const value::EdgePropertyValue* p = v.as_edge_property(); p != nullptr && p->is_token()) {
    return fail(undroppable(*ctx.graph, v));
  }
  const bool removable = v.as_vertex() != nullptr || v.as_edge() != nullptr ||
                         v.as_vertex_property() != nullptr || v.as_edge_property() != nullptr;
  if (!removable) return fail(undroppable(*ctx.graph, v));

  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  if (const value::VertexRef* r = v.as_vertex()) {
    KW_TRY(g->remove_vertex(graph::to_element_ref(*r)));
  } else if (const value::EdgeRef* r = v.as_edge()) {
    KW_TRY(g->remove_edge(graph::to_element_ref(*r)));
  } else if (const value::VertexPropertyValue* p = v.as_vertex_property()) {
    KW_TRY(g->remove_vertex_property(graph::to_element_ref(p->vertex), p->key));
  } else {
    const value::EdgePropertyValue& e = *v.as_edge_property();
    KW_TRY(g->remove_edge_property(graph::to_element_ref(e.edge), e.key));
  }
  return false;
}

}  // namespace knotwarden::traversal::step
