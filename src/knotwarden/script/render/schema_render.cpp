/*
 * Sends a schema to the writer for the chosen display format, with the tree as the fallback.
 * visualize_schema_payload first reads the schema back from a result's payload and then takes the
 * same path, so both entries give the same text for the same schema.
 */
#include "knotwarden/script/render/schema_render.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_value.hpp"
#include "knotwarden/graph/schema/schema_visualize.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"

namespace knotwarden::script {

std::string visualize_schema(const graph::GraphSchema& schema, traversal::VisualizeFormat format) {
  namespace gs = graph::schema;
  using F = traversal::VisualizeFormat;
  switch (format) {
    case F::kTable:
      // A constant text: the schema passed in has no influence on it.
      return std::string(gs::kSchemaTableText);
    case F::kMarkdown:
      return gs::visualize_schema_markdown(schema);
    case F::kJson:
      return gs::schema_document_text(schema);
    case F::kJsonSchema:
      return gs::visualize_schema_json_schema(schema);
    case F::kMermaid:
      return gs::visualize_schema_mermaid(schema);
    case F::kPlantUml:
      return gs::visualize_schema_plantuml(schema);
    // Both leave the switch for the tree below, which also gives a return value to a format that
    // matches no case.
    case F::kAuto:
    case F::kTree:
      break;
  }
  return gs::visualize_schema_tree(schema);
}

Result<std::string> visualize_schema_payload(const value::SchemaPayload& payload, traversal::VisualizeFormat format) {
  const std::optional<graph::GraphSchema> schema = graph::schema::schema_of_payload(payload);
  // Checked before the dereference below; a payload that does not read as a schema becomes an
  // error for the caller.
  if (!schema) {
    return fail(error::make_error(error::TraverserError::NotImplemented{"the rendering of a schema that does not read"}));
  }
  return visualize_schema(*schema, format);
}

}  // namespace knotwarden::script
