// A schema drawn as text for people and for other tools: the indented tree
// (also the Auto form), Markdown tables, Mermaid and PlantUML diagrams and
// one JSON Schema 2020-12 document; the schema document itself is
// schema_writer.hpp's. The texts every drawing shares live here too: the
// title line, a node's property rows and dotted paths, its constraints and
// notes texts, and the tree lines under a node.
//
// Every function is total (a value without a JSON form contributes empty
// text) and pure; any thread, with the schema held still by the caller. The
// walks recurse: a schema is at most 129 levels deep (graph_schema.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph::schema {

// What the Table format shows for a schema, as the rendering itself.
inline constexpr std::string_view kSchemaTableText = "Table display requires the 'display' feature flag";

// One line of a node's drawing: a property (in map order), the items of an
// array whose items are structured (name "[]"), then the rows of each
// alternative in turn.
struct PropertyRow {
  std::string_view name;
  const PropertySchema* node = nullptr;
  bool required = false;
  bool items_row = false;
};
std::vector<PropertyRow> property_rows(const PropertySchema& node);

// A property's dotted path below a label ("address.city", "tags[].name"),
// depth first; `required` is the flag of the path's own level.
struct PathRow {
  std::string path;
  const PropertySchema* node = nullptr;
  bool required = false;
};
void property_paths(const PropertySchema& node, const std::string& prefix, std::vector<PathRow>& out);

// "Schema (mode: open)", then " meta: " and the meta's compact JSON.
std::string schema_title(const GraphSchema& schema);
// "1..10, length >= 1, pattern ^a, one of [1,2], additional: false,
// deprecated" and the like; empty when there is nothing to show.
std::string describe_schema_constraints(const PropertySchema& node);
// Title; description on one line; "default {json} (annotation)"; joined by
// "; "; empty without annotations.
std::string describe_schema_annotations(const Annotations* annotations);
// Whether a value of the node may be null (an untyped node may).
bool schema_node_nullable(const PropertySchema& node);
// The type text of a node as the drawings show it (null shown apart).
std::string schema_node_type_text(const PropertySchema& node);

// One line per property row of `node`, each "{prefix}├── {name}: {type}
// ({required, nullable, constraints, notes})" ("└── " for the last), the
// rows of each row's node below it with the prefix grown by "│   " or four
// spaces. A node without rows adds nothing.
void schema_tree_lines(const PropertySchema& node, const std::string& prefix, std::vector<std::string>& lines);

// "from -> to" of each connection, joined by ", ".
std::string schema_connections_text(const EdgeSchema& edge);

// The renderings, each without a final line feed except Markdown, whose
// sections end with a blank line.
std::string visualize_schema_tree(const GraphSchema& schema);
std::string visualize_schema_markdown(const GraphSchema& schema);
std::string visualize_schema_mermaid(const GraphSchema& schema);
std::string visualize_schema_plantuml(const GraphSchema& schema);
std::string visualize_schema_json_schema(const GraphSchema& schema);

// A name as a diagram identifier: letters and digits (any script) kept,
// every other character "_", the empty name "Entity".
std::string diagram_identifier(std::string_view name);

}  // namespace knotwarden::graph::schema
