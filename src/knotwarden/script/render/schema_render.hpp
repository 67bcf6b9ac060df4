// A schema result drawn in a display format: the tree (Auto and Tree),
// Markdown tables, the schema document as indented JSON (Json), JSON Schema,
// Mermaid, PlantUML, and the fixed Table text. Every schema and format gives
// a text. Pure; any thread.
#pragma once

#include <string>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/traversal/dialect_tokens.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::script {

std::string visualize_schema(const graph::GraphSchema& schema, traversal::VisualizeFormat format);
// The same for the schema a result carries; a payload whose document does
// not read back as a schema is an internal error.
Result<std::string> visualize_schema_payload(const value::SchemaPayload& payload, traversal::VisualizeFormat format);

}  // namespace knotwarden::script
