/*
 * Each map_one here takes a traverser by value, puts one thing read for it in its value and
 * returns it, so the rest of the traverser travels along untouched. The steps on elements and
 * properties branch on the value's kind, and a value that no branch accepts becomes a type
 * mismatch error. Vertices and edges turn into token references for label(), labels() and id(),
 * while property keys and values become computed values on the spot. Several steps hold a pointer
 * into t.value, so the replacement has to be built before t.value is assigned.
 */
#include "knotwarden/traversal/step/map_steps/element_token_steps.hpp"

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/loop_frame.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::PropertyRefForm;
using value::ShortString;
using value::TraverserValue;

constexpr std::string_view kPropertyKinds[] = {"vertexProperty", "edgeProperty", "pathProperty"};
constexpr std::string_view kElementKinds[] = {"vertex", "edge"};

constexpr std::string_view kNoPropertyId =
    "property elements have no id in Knotwarden: a vertex property is identified by its vertex "
    "id and key";

Error removed(ElementKind kind) {
  return error::box_graph_error(error::GraphError::ElementRemoved{kind});
}

bool live(const TraversalContext& ctx, value::VertexRef r) {
  return run_graph(ctx).vertex(graph::to_element_ref(r)) != nullptr;
}
bool live(const TraversalContext& ctx, value::EdgeRef r) {
  return run_graph(ctx).edge(graph::to_element_ref(r)) != nullptr;
}

// The token of a live element under `key`; ElementRemoved for a stale one.
Result<TraverserValue> live_token(const TraversalContext& ctx, const TraverserValue& v,
                                  std::string_view key) {
  // The caller must already know that v is a vertex or an edge: past the vertex branch the edge
  // pointer is used without a check.
  if (const value::VertexRef* r = v.as_vertex()) {
    if (!live(ctx, *r)) return fail(removed(ElementKind::kVertex));
    return TraverserValue::vertex_property(ShortString(key), *r, PropertyRefForm::kToken);
  }
  const value::EdgeRef* e = v.as_edge();
  if (!live(ctx, *e)) return fail(removed(ElementKind::kEdge));
  return TraverserValue::edge_property(ShortString(key), *e, PropertyRefForm::kToken);
}

TraverserValue computed_text(std::string_view text) {
  return TraverserValue::computed(value::Value::string(ShortString(text)));
}

}  // namespace

Result<Traverser> LabelStep::map_one(TraversalContext& ctx, Traverser t) const {
  const TraverserValue& v = t.value;
  if (v.as_vertex() != nullptr || v.as_edge() != nullptr) {
    KW_ASSIGN_OR_RETURN(t.value, live_token(ctx, v, "label"));
    return t;
  }
  // A vertex property for which as_value() holds does not answer its key but falls through to the
  // mismatch error. An edge property has no branch here and ends there too.
  if (const auto* p = v.as_vertex_property(); p != nullptr && !p->as_value()) {
    t.value = computed_text(p->key.view());
    return t;
  }
  if (const auto* p = v.as_path_property()) {
    t.value = computed_text(p->key.view());
    return t;
  }
  return fail(error::type_mismatch_error_for_kind({"vertex", "edge", "vertex property"}, v.kind()));
}

Result<Traverser> LabelsStep::map_one(TraversalContext&, Traverser t) const {
  if (const value::VertexRef* r = t.value.as_vertex()) {
    t.value = TraverserValue::vertex_property(ShortString("labels"), *r, PropertyRefForm::kToken);
    return t;
  }
  if (const value::EdgeRef* e = t.value.as_edge()) {
    t.value = TraverserValue::edge_property(ShortString("labels"), *e, PropertyRefForm::kToken);
    return t;
  }
  return fail(error::type_mismatch_error_for_kind(kElementKinds, t.value.kind()));
}

Result<Traverser> IdStep::map_one(TraversalContext& ctx, Traverser t) const {
  const TraverserValue& v = t.value;
  if (v.as_vertex() != nullptr || v.as_edge() != nullptr) {
    KW_ASSIGN_OR_RETURN(t.value, live_token(ctx, v, "id"));
    return t;
  }
  const auto* p = v.as_vertex_property();
  // Sorts out which error a property gets. A path property, or a vertex property that is neither a
  // token nor in value form, reaches the message that explains the missing id; the others get the
  // plain mismatch error. p is null for a path property, which is why it is tested again.
  if ((p != nullptr && !p->is_token()) || v.as_path_property() != nullptr) {
    if (p == nullptr || !p->as_value()) {
      return fail(error::make_error(
          error::TraverserError::QueryExecution{"id", std::string(kNoPropertyId)}));
    }
  }
  return fail(error::type_mismatch_error_for_kind(kElementKinds, v.kind()));
}

Result<Traverser> KeyStep::map_one(TraversalContext&, Traverser t) const {
  const TraverserValue& v = t.value;
  // The form of the property is not tested: a token answers the key it was made with, so key()
  // after label() on a vertex gives "label".
  if (const auto* p = v.as_vertex_property()) {
    t.value = computed_text(p->key.view());
  } else if (const auto* e = v.as_edge_property()) {
    t.value = computed_text(e->key.view());
  } else if (const auto* pp = v.as_path_property()) {
    t.value = computed_text(pp->key.view());
  } else {
    return fail(error::type_mismatch_error_for_kind(kPropertyKinds, v.kind()));
  }
  return t;
}

Result<Traverser> ValueStep::map_one(TraversalContext& ctx, Traverser t) const {
  const TraverserValue& v = t.value;
  if (v.as_vertex_property() != nullptr || v.as_edge_property() != nullptr) {
    // The value is resolved into a local first because v still refers to t.value; a failed
    // resolution returns before anything is replaced.
    KW_ASSIGN_OR_RETURN(value::Value plain, graph::resolve_plain_value(run_graph(ctx), v));
    t.value = TraverserValue::computed(std::move(plain));
    return t;
  }
  if (const auto* pp = v.as_path_property()) {
    t.value = TraverserValue::computed(pp->value);
    return t;
  }
  return fail(error::type_mismatch_error_for_kind(kPropertyKinds, v.kind()));
}

void ConstantStep::display(std::string& out) const {
  out += "constant(";
  value::write_value_json(out, value_);
  out += ')';
}

Result<Traverser> ConstantStep::map_one(TraversalContext&, Traverser t) const {
  KW_ASSIGN_OR_RETURN(t.value, value::traverser_value_from_value_ref(value_));
  return t;
}

void LoopsStep::display(std::string& out) const {
  out += "loops(";
  if (name_) append_json_string(out, *name_);
  out += ')';
}

Result<Traverser> LoopsStep::map_one(TraversalContext& ctx, Traverser t) const {
  std::uint32_t n = 0;
  // A named lookup can fail and then ends the step with its error, while current_loops() returns a
  // plain number.
  if (name_) {
    KW_ASSIGN_OR_RETURN(n, named_loops(ctx, *name_));
  } else {
    n = current_loops(ctx);
  }
  t.value = TraverserValue::computed(value::Value::integer(n));
  return t;
}

Result<Traverser> SackStep::map_one(TraversalContext& ctx, Traverser t) const {
  // Both tests come before the arena is read: kNoSack marks a traverser without a sack, and an
  // index at or past the arena's size must not be looked up. Either case gives null instead of an
  // error.
  value::Value v = t.sack != kNoSack && t.sack < ctx.sack_arena.size()
                       ? ctx.sack_arena.get(t.sack)
                       : value::Value::null();
  t.value = TraverserValue::computed(std::move(v));
  return t;
}

}  // namespace knotwarden::traversal::step
