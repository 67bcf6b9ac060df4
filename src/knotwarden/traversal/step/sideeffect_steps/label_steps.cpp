/*
 * Applies one label change to the vertex or edge held by the front traverser, then returns the
 * batch unchanged. The operation chosen at construction decides the element kind accepted, the
 * graph call made and the name shown.
 */
#include "knotwarden/traversal/step/sideeffect_steps/label_steps.hpp"

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/mutation_support.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

std::string_view RelabelStep::step_name() const {
  switch (op_) {
    case Op::kAdd:
      return "add_label";
    case Op::kDrop:
      return "drop_label";
    case Op::kSet:
      return "set_label";
  }
  return "set_label";
}

void RelabelStep::display(std::string& out) const {
  out += step_name();
  out += "(";
  append_json_string(out, label_);
  out += ")";
}

Result<TraverserBatch> RelabelStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  // Needed because front() below requires a non-empty batch.
  if (input.empty()) return input;
  const value::TraverserValue& v = input.front().value;
  const bool on_edge = op_ == Op::kSet;
  const value::VertexRef* vertex = v.as_vertex();
  const value::EdgeRef* edge = v.as_edge();
  // Setting needs an edge, adding and dropping a vertex: add_label on an edge leaves vertex null
  // and fails here. Testing this before asking for the mutable graph means a wrong element kind is
  // reported even under read access.
  if (on_edge ? edge == nullptr : vertex == nullptr) {
    return fail(error::box_value_error(error::ValueOpError(error::ValueOpError::LabelStepElementKind{
        step_name(), on_edge ? "an edge" : "a vertex", value_kind_text(v)})));
  }
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  // The kind check above guarantees that the pointer dereferenced in each case is not null.
  switch (op_) {
    case Op::kAdd:
      KW_TRY(g->add_vertex_label(graph::to_element_ref(*vertex), label_));
      break;
    case Op::kDrop:
      KW_TRY(g->drop_vertex_label(graph::to_element_ref(*vertex), label_));
      break;
    case Op::kSet:
      KW_TRY(g->set_edge_label(graph::to_element_ref(*edge), label_));
      break;
  }
  return input;
}

}  // namespace knotwarden::traversal::step
