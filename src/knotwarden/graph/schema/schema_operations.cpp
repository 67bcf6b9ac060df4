/*
 * Runs each operation on a stored schema as a short chain of calls into the patch, validation and
 * diff code. Reading copies the schema out under the state's lock, so merging and comparing work
 * on a copy with that lock released. Installing goes through one write unit, whether the schema is
 * given whole or comes from a patch. A patch that cannot be merged or read back is returned as an
 * error before anything is installed or validated.
 */
#include "knotwarden/graph/schema/schema_operations.hpp"

#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_patch.hpp"
#include "knotwarden/graph/schema/schema_validation.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

std::optional<GraphSchema> read_graph_schema(const TraversalGraph& graph) {
  const SchemaState& state = *graph.schema_state();
  // The copy is built before the guard is released, so it never mixes two schemas.
  SharedGuard guard(state.lock);
  if (state.schema.is_empty()) return std::nullopt;
  return clone_schema(state.schema);
}

Status set_graph_schema(TraversalGraph& graph, GraphSchema candidate) {
  // The lambda moves the candidate out, so it can install it only once.
  return graph.with_write_unit(
      [&candidate](TraversalGraph& g) -> Status { return g.replace_schema(std::move(candidate)); });
}

Result<GraphSchema> patch_graph_schema(TraversalGraph& graph, const value::Value& patch) {
  const std::optional<GraphSchema> stored = read_graph_schema(graph);
  auto merged = apply_schema_merge_patch(patch, stored ? &*stored : nullptr);
  if (!merged) return fail(error::box_schema_error(std::move(merged).error()));
  // A copy is installed because set_graph_schema consumes its argument and the merged schema is
  // still to be returned.
  KW_TRY(set_graph_schema(graph, clone_schema(*merged)));
  return std::move(*merged);
}

SchemaValidation validate_graph_schema(const TraversalGraph& graph, GraphSchema candidate) {
  SchemaValidation out;
  out.report = validate_graph_data(graph, candidate);
  const std::optional<GraphSchema> stored = read_graph_schema(graph);
  out.changes = diff_schemas(stored ? &*stored : nullptr, candidate);
  // Moved last, since both the report and the diff read the candidate.
  out.candidate = std::move(candidate);
  return out;
}

Result<SchemaValidation> validate_graph_schema_patch(const TraversalGraph& graph, const value::Value& patch) {
  const std::optional<GraphSchema> stored = read_graph_schema(graph);
  auto merged = apply_schema_merge_patch(patch, stored ? &*stored : nullptr);
  if (!merged) return fail(error::box_schema_error(std::move(merged).error()));
  return validate_graph_schema(graph, std::move(*merged));
}

std::vector<SchemaChange> diff_graph_schema(const TraversalGraph& graph, const GraphSchema& other) {
  const std::optional<GraphSchema> stored = read_graph_schema(graph);
  return diff_schemas(stored ? &*stored : nullptr, other);
}

value::Value schema_validation_to_value(const SchemaValidation& validation) {
  value::PropertyMap m = value::new_object_map(3);
  m.insert("violations", violation_report_to_value(validation.report));
  m.insert("diff", schema_changes_to_list(validation.changes));
  m.insert("compatible", value::Value::boolean(changes_compatible(validation.changes)));
  return value::Value::object(std::move(m));
}

}  // namespace knotwarden::graph::schema
