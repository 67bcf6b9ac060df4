// The schema document reader: JSON text, a parsed JSON tree or a plain
// Value in, a GraphSchema (graph/graph_schema.hpp) or the first
// InvalidSchema error out. Strict: every key it does not know is refused,
// located by a JSON Pointer into the document, with a hint where the mistake
// is a common one.
//
// The document: {"$schema", "meta", "mode", "vertices", "edges"}; each label
// entry holds a "schema" (a JSON Schema 2020-12 node of the label's property
// map) and, for edges, "connections". Local references ("$ref":
// "#/$defs/Name") are copied in place as they are read, so the model never
// holds one; recursion through references is refused. A schema whose written
// document (every reference copied in place) would nest deeper than the JSON
// reader's limit is refused here, so every schema this reader accepts reads
// back from the writer's text.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/forms/json_node.hpp"

namespace knotwarden::graph::schema {

// The format identifier a document may name under "$schema"; the writer
// puts it in every document it writes.
inline constexpr std::string_view kSchemaFormatId = "https://knotwarden.dev/schema/v1";

// How deep a node may sit below its label schema's root, and how many nodes
// one pass over a label schema may read once references are copied in place.
inline constexpr std::size_t kMaxSchemaDepth = 128;
inline constexpr std::size_t kMaxSchemaNodes = 100000;

template <typename T>
using SchemaResult = std::expected<T, error::SchemaError>;

// JSON text (nesting limit 128) read as a document.
SchemaResult<GraphSchema> parse_schema_text(std::string_view text);
// A parsed tree read as a document; repeated keys are refused.
SchemaResult<GraphSchema> parse_schema_document(const value::JsonNode& document);
// A document handed over as a value (a script map, a merged patch).
SchemaResult<GraphSchema> parse_schema_value(const value::Value& document);
// One property-schema node given as a value, read without definitions at
// "/": "$ref" is never defined there, "$defs", "$schema" and "$id" are
// misplaced.
SchemaResult<PropertySchema> parse_property_schema_value(const value::Value& node);

// "none", "open", "closed"; anything else is "unknown mode '<name>'" at /mode.
SchemaResult<SchemaMode> parse_schema_mode(std::string_view name);
std::string_view schema_mode_name(SchemaMode mode) noexcept;

// The patch text of a schema patch: JSON (nesting limit 128) as a value; a
// text that is not JSON is InvalidSchema at "/" with "the patch is not valid
// JSON: <message> at byte <offset>".
SchemaResult<value::Value> parse_schema_patch_text(std::string_view text);

// A segment list as a JSON Pointer: "/" for none, else "/" before each
// segment with "~" written "~0" and "/" written "~1".
std::string json_pointer_path(std::span<const std::string> segments);

}  // namespace knotwarden::graph::schema
