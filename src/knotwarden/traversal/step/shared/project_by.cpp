/*
 * Evaluates one by() projection against one traverser, choosing the reader by the projection's
 * form. A property is looked up in the typed columns first and in the element's record when they
 * cannot answer, while a child traversal is run for its first result. The outcome is a value, an
 * empty optional for nothing, or an error, and callers must tell the last two apart: append_keys
 * drops the item on nothing but passes an error on.
 */
#include "knotwarden/traversal/step/shared/project_by.hpp"

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
const graph::TraversalGraph& run_graph(const TraversalContext& ctx) {
  // Stands in when the context has no graph, so callers always get a usable reference. It is
  // static because that reference outlives the call.
  static const graph::TraversalGraph kEmpty;
  return ctx.graph != nullptr ? *ctx.graph : kEmpty;
}

namespace {

// by(key) on a live vertex or edge, from the key's column where it holds a
// number or tells the key is missing; none where the record must tell.
std::optional<std::optional<value::TraverserValue>> property_from_column(TraversalContext& ctx,
                                                                         const graph::TraversalGraph& g,
                                                                         const value::TraverserValue& v,
                                                                         std::string_view key) {
  using Cell = graph::PropertyColumn::Cell;
  const graph::ColumnReads::Read r = ctx.columns.read_element(g, v, key);
  if (!r.answered) return std::nullopt;
  switch (r.cell) {
    // The outer optional says whether the column answered, the inner one whether there is a value.
    // A missing key is thus a full answer with nothing inside.
    case Cell::kNone: return std::optional<value::TraverserValue>();
    case Cell::kInt:
    case Cell::kFloat: return value::TraverserValue::computed(value::Value::number(r.number));
    case Cell::kOther: break;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<value::TraverserValue>> project_by(TraversalContext& ctx,
                                                        const ByProjection& by,
                                                        const Traverser& t) {
  using Kind = ByProjection::Kind;
  const graph::TraversalGraph& g = run_graph(ctx);
  switch (by.kind()) {
    case Kind::kProperty:
      // Tests only the outer optional, so a key known to be missing returns here without a second
      // lookup in the record.
      if (std::optional<std::optional<value::TraverserValue>> read = property_from_column(ctx, g, t.value, by.key().view())) {
        return std::move(*read);
      }
      return graph::project_by_property(g, t.value, by.key().view());
    case Kind::kTraversal: {
      KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, *by.child(), t));
      if (!first) return std::nullopt;
      return std::move(first->value);
    }
    // These two forms give nothing for any traverser, without reading it.
    case Kind::kOrder:
    case Kind::kCount:
      return std::nullopt;
    case Kind::kLabel:
      return graph::project_by_label(g, t.value);
    case Kind::kId:
      return graph::project_by_id(g, t.value);
    case Kind::kValue:
      return graph::project_by_value(g, t.value);
    case Kind::kKey:
      return graph::project_by_key(g, t.value);
    // Hands on the traverser's value as it is; append_keys resolves it to a plain value
    // afterwards.
    case Kind::kIdentity:
      return t.value;
    case Kind::kJsonPath:
      return graph::project_by_json_path(g, t.value, *by.path());
    case Kind::kKeyList:
      return fail(graph::vertex_labels_projection_error(by.keys()));
    case Kind::kColumn:
      return graph::project_by_column(g, t.value, by.column_token());
  }
  return std::nullopt;
}

}  // namespace knotwarden::traversal::step
