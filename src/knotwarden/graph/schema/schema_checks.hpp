// The checks every graph write passes under a stored schema: new vertices
// and edges, label changes, property writes (whole or at a path inside a
// property) and removals. Each answers the first violation only, and a write
// may be converted to the declared type first (canonical UUID text into a
// UUID, an integer into a float where only number is declared). Under mode
// none, or with no schema, every write passes unchanged.
//
// The graph's write operations call these while holding the graph for
// writing and the schema state's read lock (graph/internal/schema_checks.hpp
// boxes the errors); they keep no state. Any thread may call them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph::schema {

// The labels whose schema applies to an element, each with its root node, in
// the element's label order.
using MatchedLabels = std::vector<std::pair<std::string_view, const PropertySchema*>>;

// Whether a key that no matched label declares is refused: under an open
// schema only when every matched label forbids undeclared keys, under a
// closed one unless some matched label admits them.
bool undeclared_key_refused(SchemaMode mode, const MatchedLabels& matched);

// None under mode none (nothing to check); UnknownVertexLabel under a closed
// schema for an unlabelled vertex or the first undeclared label.
std::expected<std::optional<MatchedLabels>, error::SchemaError> lookup_vertex_label_schemas(
    const GraphSchema& schema, std::span<const ShortString> labels);
// An edge's label as a span of none or one. None under mode none, and under
// an open schema for an edge without a label.
std::expected<std::optional<MatchedLabels>, error::SchemaError> lookup_edge_label_schema(
    const GraphSchema& schema, std::span<const ShortString> label);

// The conversion of a value to what its node declares, or the reason it
// does not convert ("not a canonical UUID (8-4-4-4-12 lowercase hex)",
// "integer cannot be represented exactly as float64").
std::expected<value::Value, std::string_view> coerce_to_schema_type(value::Value v,
                                                                    const PropertySchema& node);

// A vertex or edge about to be added: properties converted in place, then
// checked (an edge's connection first).
std::optional<error::SchemaError> check_new_vertex(const GraphSchema& schema,
                                                   std::span<const ShortString> labels,
                                                   PropertyMap& properties);
std::optional<error::SchemaError> check_new_edge(const GraphSchema& schema,
                                                 std::span<const ShortString> label,
                                                 std::span<const ShortString> source_labels,
                                                 std::span<const ShortString> target_labels,
                                                 PropertyMap& properties);
// A vertex's labels as they will be after a change, with its properties
// unchanged (nothing converted).
std::optional<error::SchemaError> check_vertex_labels(const GraphSchema& schema,
                                                      std::span<const ShortString> labels,
                                                      const PropertyMap& properties);
// An edge's new label: lookup, connection, properties (`properties` may be null).
std::optional<error::SchemaError> check_edge_relabel(const GraphSchema& schema, std::string_view label,
                                                     std::span<const ShortString> source_labels,
                                                     std::span<const ShortString> target_labels,
                                                     const PropertyMap* properties);
// One property written: the value to store (maybe converted), or the refusal.
std::expected<value::Value, error::SchemaError> check_property_write(
    const GraphSchema& schema, std::string_view element, std::span<const ShortString> labels,
    std::string_view key, value::Value v);
// A property's whole new value, checked as it is.
std::optional<error::SchemaError> check_value_write(const GraphSchema& schema, std::string_view element,
                                                    std::span<const ShortString> labels,
                                                    std::string_view key, const value::Value& v);
// A value written at a path inside a property (the first segment names the
// property): converted for the node the path reaches. The caller then checks
// the property's whole new value with check_value_write.
std::expected<value::Value, error::SchemaError> check_nested_write(
    const GraphSchema& schema, std::string_view element, std::span<const ShortString> labels,
    const value::JsonPath& path, value::Value v);
// Refused only for a key that a matched label requires; a label lookup that
// fails never blocks a removal.
std::optional<error::SchemaError> check_property_removal(const GraphSchema& schema,
                                                         std::string_view element,
                                                         std::span<const ShortString> labels,
                                                         std::string_view key);

}  // namespace knotwarden::graph::schema
