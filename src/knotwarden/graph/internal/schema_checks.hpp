// The schema's checks as the graph's writes call them: the checks of
// graph/schema/schema_checks.hpp with their refusals boxed as the graph
// error that carries a SchemaError. They read the schema under its read
// lock, which the caller holds, and change nothing; a write applies its
// change only after its check passed.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/schema/schema_checks.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}

namespace knotwarden::graph::internal {

inline Error schema_refusal(error::SchemaError e) {
  return error::box_graph_error(error::GraphError(std::move(e)));
}

inline Status schema_status(std::optional<error::SchemaError> e) {
  if (e) return fail(schema_refusal(std::move(*e)));
  return {};
}

inline std::string_view element_text(ElementKind kind) {
  return kind == ElementKind::kEdge ? "edge" : "vertex";
}

inline std::span<const ShortString> edge_label_span(const std::optional<ShortString>& label) {
  if (!label) return {};
  return {&*label, 1};
}

inline Status check_new_vertex_against_schema(const GraphSchema& schema, const LabelList& labels,
                                              PropertyMap& properties) {
  if (schema.mode == SchemaMode::kNone) return {};
  return schema_status(schema::check_new_vertex(schema, labels, properties));
}

inline Status check_new_edge_against_schema(const GraphSchema& schema,
                                            const std::optional<ShortString>& label,
                                            const LabelList& source_labels,
                                            const LabelList& target_labels, PropertyMap& properties) {
  if (schema.mode == SchemaMode::kNone) return {};
  return schema_status(schema::check_new_edge(schema, edge_label_span(label), source_labels,
                                              target_labels, properties));
}

inline Result<Value> check_property_write_against_schema(const GraphSchema& schema, ElementKind kind,
                                                         std::span<const ShortString> labels,
                                                         std::string_view key, Value value) {
  if (schema.mode == SchemaMode::kNone) return value;
  auto r = schema::check_property_write(schema, element_text(kind), labels, key, std::move(value));
  if (!r) return fail(schema_refusal(std::move(r).error()));
  return std::move(*r);
}

inline Status check_value_write_against_schema(const GraphSchema& schema, ElementKind kind,
                                               std::span<const ShortString> labels,
                                               std::string_view key, const Value& value) {
  if (schema.mode == SchemaMode::kNone) return {};
  return schema_status(schema::check_value_write(schema, element_text(kind), labels, key, value));
}

inline Result<Value> check_nested_write_against_schema(const GraphSchema& schema, ElementKind kind,
                                                       std::span<const ShortString> labels,
                                                       const value::JsonPath& path, Value value) {
  if (schema.mode == SchemaMode::kNone) return value;
  auto r = schema::check_nested_write(schema, element_text(kind), labels, path, std::move(value));
  if (!r) return fail(schema_refusal(std::move(r).error()));
  return std::move(*r);
}

inline Status check_property_removal_against_schema(const GraphSchema& schema, ElementKind kind,
                                                    std::span<const ShortString> labels,
                                                    std::string_view key) {
  if (schema.mode == SchemaMode::kNone) return {};
  return schema_status(schema::check_property_removal(schema, element_text(kind), labels, key));
}

inline Status check_vertex_labels_against_schema(const GraphSchema& schema, const LabelList& labels,
                                                 const PropertyMap& properties) {
  if (schema.mode == SchemaMode::kNone) return {};
  return schema_status(schema::check_vertex_labels(schema, labels, properties));
}

// Under a closed schema, every edge of the vertex (out, then in) must still
// be an admitted connection with the vertex's labels after the change.
Status check_incident_edges_against_schema(const TraversalGraph& graph, const GraphSchema& schema,
                                           ElementRef vertex, const LabelList& next_labels);

inline Status check_edge_relabel_against_schema(const GraphSchema& schema, const ShortString& label,
                                                const LabelList& source_labels,
                                                const LabelList& target_labels,
                                                const PropertyMap* properties) {
  if (schema.mode == SchemaMode::kNone) return {};
  return schema_status(
      schema::check_edge_relabel(schema, label.view(), source_labels, target_labels, properties));
}

// Every live element against a schema about to be installed: at least one
// violation refuses it with ExistingDataViolatesSchema and its report.
Status validate_graph_against_schema(const TraversalGraph& graph, const GraphSchema& schema);

}  // namespace knotwarden::graph::internal
