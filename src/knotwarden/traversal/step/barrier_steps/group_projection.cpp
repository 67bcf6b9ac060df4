/*
 * Works out, for one traverser at a time, the key it is grouped under and the value kept there,
 * and finds that key's place in an insertion-ordered map. An error and an absent value are kept
 * apart throughout: an error ends the step, while an empty optional only leaves something out.
 */
#include "knotwarden/traversal/step/barrier_steps/group_projection.hpp"

#include <utility>
#include <variant>

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using Kind = ByProjection::Kind;
using value::TraverserValue;

// Three outcomes go in and three come out: an error is passed on, a missing text becomes an empty
// optional, and a text becomes a computed string.
Result<std::optional<TraverserValue>> text_value(graph::TextResult text) {
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<TraverserValue>();
  return std::optional<TraverserValue>(graph::text_into_computed_string((*text)->view()));
}

}  // namespace

// The size is tested first, so steps[0] is never read from an empty child.
bool is_single_count(const ChildTraversal& c) {
  return c.steps.size() == 1 && c.steps[0].family() == StepFamily::kCount;
}

bool is_single_identity(const ChildTraversal& c) {
  return c.steps.size() == 1 && c.steps[0].family() == StepFamily::kMap &&
         c.steps[0].id() == StepId::kIdentity;
}

std::size_t group_position(value::TraverserValueMap& map, TraverserValue key, bool& added) {
  // One lookup serves both cases: it yields either the existing position or a vacant slot, which
  // insert_vacant() then fills without searching for the key again.
  value::TraverserValueMap::EntrySlot slot = map.entry(std::move(key));
  if (const std::size_t* at = std::get_if<std::size_t>(&slot)) {
    added = false;
    return *at;
  }
  added = true;
  return map.insert_vacant(std::get<value::TraverserValueMap::Vacant>(std::move(slot)), TraverserValue());
}

Result<std::optional<TraverserValue>> group_key(TraversalContext& ctx, const ByProjection* by,
                                                const Traverser& t) {
  std::optional<TraverserValue> key;
  if (by == nullptr) {
    key = t.value;
  } else {
    KW_ASSIGN_OR_RETURN(key, project_by(ctx, *by, t));
  }
  // A property reference identifies its element too, so as a key it would split equal values.
  // Vertices and edges pass through and stay references.
  if (key && (key->as_vertex_property() != nullptr || key->as_edge_property() != nullptr)) {
    // A number the key's column holds is the plain value itself.
    if (const graph::ColumnReads::Read c = ctx.columns.read_reference(run_graph(ctx), *key);
        c.answered && (c.cell == graph::PropertyColumn::Cell::kInt || c.cell == graph::PropertyColumn::Cell::kFloat)) {
      return std::optional<TraverserValue>(TraverserValue::computed(value::Value::number(c.number)));
    }
    // Whatever the column did not answer as a number, text for instance, is resolved through the
    // graph.
    KW_ASSIGN_OR_RETURN(value::Value plain, graph::resolve_plain_value(run_graph(ctx), *key));
    KW_ASSIGN_OR_RETURN(key, value::traverser_value_from_value(std::move(plain)));
  }
  return key;
}

Result<std::optional<TraverserValue>> group_eval_value(TraversalContext& ctx,
                                                       const ByProjection* by,
                                                       const Traverser& t) {
  if (by == nullptr) return std::optional<TraverserValue>(t.value);
  const graph::TraversalGraph& g = run_graph(ctx);
  // The common projections read the graph directly; the remaining kinds go through project_by().
  switch (by->kind()) {
    case Kind::kProperty: {
      KW_ASSIGN_OR_RETURN(std::optional<value::Value> v,
                          graph::get_key_of_traverser_value(g, t.value, by->key().view()));
      // An element without this property yields nothing, which is not the same as a property
      // holding null.
      if (!v) return std::optional<TraverserValue>();
      return std::optional<TraverserValue>(TraverserValue::computed(std::move(*v)));
    }
    case Kind::kLabel:
      return text_value(graph::label_of_traverser_value(g, t.value));
    case Kind::kId:
      return text_value(graph::id_of_traverser_value(g, t.value));
    case Kind::kIdentity:
      return std::optional<TraverserValue>(t.value);
    default:
      return project_by(ctx, *by, t);
  }
}

}  // namespace knotwarden::traversal::step
