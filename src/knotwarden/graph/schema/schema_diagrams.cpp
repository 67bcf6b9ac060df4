// The schema drawings for other tools: Mermaid and PlantUML diagrams and the
// JSON Schema document (schema_visualize.hpp).
#include <unicode/uchar.h>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_visualize.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

namespace {

constexpr std::string_view kJsonSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Puts newlines between the lines and none after the last, so a finished drawing has no trailing
// newline. An element may itself span several lines, as the JSON block in the PlantUML output
// does.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Gives an empty string when the value has no JSON form, so callers get no error to handle.
std::string indented_json(const value::Value& v) {
  auto node = value::value_to_json_node(v);
  if (!node) return {};
  std::string out;
  value::write_json_indented(*node, 0, out);
  return out;
}

bool letter_or_digit(char32_t cp) {
  // ASCII is settled without asking ICU. Beyond it, alphabetic characters and all three number
  // categories count, so both "é" and the superscript "²" are kept.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t kind = u_charType(c);
  return kind == U_DECIMAL_DIGIT_NUMBER || kind == U_LETTER_NUMBER || kind == U_OTHER_NUMBER;
}

// Keeps a label from breaking the relation line it ends. The label follows a ':' and in PlantUML
// stands between double quotes, so colons become underscores and quotes are dropped: a:"b" gives
// a_b.
std::string relation_label_text(std::string_view label) {
  std::string out;
  for (const char c : label) {
    if (c == '"') continue;
    out += c == ':' ? '_' : c;
  }
  return out;
}

bool any_variant_has_properties(const PropertySchema& node) {
  if (!node.any_of) return false;
  // Looks only at the properties each variant declares itself; alternatives nested inside a
  // variant are not followed.
  for (const PropertySchema& v : *node.any_of) {
    if (!v.properties.empty()) return true;
  }
  return false;
}

bool structured(const PropertySchema& node) { return !node.properties.empty() || any_variant_has_properties(node); }

// "type, required, nullable, constraints" with the parts that hold.
std::string markers(const PropertySchema& node, bool required, bool with_type) {
  // Without the type the text starts empty, and the separator is added only once something
  // precedes it. A required node without constraints that is not nullable therefore gives
  // "required" alone, or its type followed by ", required".
  std::string out = with_type ? schema_node_type_text(node) : std::string();
  const auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (required) add("required");
  if (schema_node_nullable(node)) add("nullable");
  if (const std::string c = describe_schema_constraints(node); !c.empty()) add(c);
  return out;
}

// ---- Mermaid ---------------------------------------------------------------------

void mermaid_entity(const std::string& name, const PropertySchema& node, std::vector<std::string>& diagram,
                    std::vector<std::string>& relations) {
  // A child entity waiting to be drawn. `node` points into the schema being drawn, which outlives
  // the call.
  struct Nested {
    std::string name;
    const PropertySchema* node;
    std::string_view cardinality;
    std::string attr;
  };
  // Children are gathered here while the parent's braces are open and drawn after they close,
  // because an entity block cannot contain another.
  std::vector<Nested> nested;
  diagram.push_back("  " + name + " {");
  for (const PropertyRow& row : property_rows(node)) {
    // The row for array items has no attribute line of its own. Items with structure are drawn as
    // a child entity of the property that holds the array, further down.
    if (row.items_row) continue;
    const std::string attr = diagram_identifier(row.name);
    std::string type = schema_node_type_text(*row.node);
    // Mermaid writes generics with tildes, so a type of the form a<b> becomes a~b~. A union's list
    // of members is cut to the bare word.
    if (type.starts_with("union<")) {
      type = "union";
    } else {
      for (char& c : type) {
        if (c == '<' || c == '>') c = '~';
      }
    }
    std::string line = "    " + type + " " + attr;
    if (std::string m = markers(*row.node, row.required, false); !m.empty()) {
      // The markers go into a double-quoted attribute comment, which an inner double quote would
      // end early.
      for (char& c : m) {
        if (c == '"') c = '\'';
      }
      line += " \"" + m + "\"";
    }
    diagram.push_back(std::move(line));
    // The node's own structure is tested first and gives a one-to-one link; only otherwise is an
    // array with structured items drawn as one-to-many. The child's name is prefixed with its
    // parent's, so "address" under "person" becomes person_address and stays apart from an
    // "address" elsewhere.
    if (structured(*row.node)) {
      nested.push_back(Nested{name + "_" + attr, row.node, "||--||", attr});
    } else if (const PropertySchema* items = row.node->items.get(); items != nullptr && structured(*items)) {
      nested.push_back(Nested{name + "_" + attr, items, "||--o{", attr});
    }
  }
  diagram.emplace_back("  }");
  for (const Nested& n : nested) {
    relations.push_back("  " + name + " " + std::string(n.cardinality) + " " + n.name + " : " + n.attr);
    // Both lists are shared through the whole recursion. Entities thus pile up in `diagram` while
    // relations wait in `relations` until the caller appends them.
    mermaid_entity(n.name, *n.node, diagram, relations);
  }
}

// ---- PlantUML --------------------------------------------------------------------

value::Value structure_value(const PropertySchema& node) {
  value::PropertyMap out;
  for (const PropertyRow& row : property_rows(node)) {
    // Array items have no name, so they appear under the key "[]" as a list holding one sample
    // structure.
    if (row.items_row) {
      value::ValueList one;
      one.push_back(structure_value(*row.node));
      out.insert(value::ShortString("[]"), value::Value::list(std::move(one)));
      continue;
    }
    const std::string summary = markers(*row.node, row.required, true);
    // A leaf carries its summary as its value. A property with rows of its own needs the value for
    // the nested structure, so its summary moves into the key, in parentheses after the name.
    if (property_rows(*row.node).empty()) {
      out.insert(value::ShortString(row.name), value::Value::string(value::ShortString(summary)));
    } else {
      out.insert(value::ShortString(std::string(row.name) + " (" + summary + ")"), structure_value(*row.node));
    }
  }
  return value::Value::object(std::move(out));
}

// ---- JSON Schema -----------------------------------------------------------------

void apply_mode_to_additional_properties(PropertySchema& node, bool flag) {
  // Fills in only what is unset, so an explicit choice in the schema wins over the mode. Nodes
  // that are not objects are left alone, but the walk still goes on through their items and
  // variants.
  if (!node.additional_properties && node.has_type(SchemaType::kObject)) node.additional_properties = flag;
  for (auto& entry : node.properties) apply_mode_to_additional_properties(entry.second, flag);
  if (node.items) apply_mode_to_additional_properties(*node.items, flag);
  if (node.any_of) {
    for (PropertySchema& v : *node.any_of) apply_mode_to_additional_properties(v, flag);
  }
}

value::Value json_schema_definition(const PropertySchema& root, SchemaMode mode) {
  if (mode == SchemaMode::kNone) return write_json_schema_node(root);
  // The walk edits nodes in place, so it works on a copy of the const root. Open mode writes true
  // where nothing was stated, closed writes false; under mode none the keyword stays absent there.
  PropertySchema copy = root;
  apply_mode_to_additional_properties(copy, mode == SchemaMode::kOpen);
  return write_json_schema_node(copy);
}

}  // namespace

std::string diagram_identifier(std::string_view name) {
  if (name.empty()) return "Entity";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const base::Utf8Char c = base::decode_utf8(name, i);
    // An invalid sequence advances by one byte and yields one underscore, so the loop always moves
    // on. For valid text, "my-label" becomes my_label.
    const std::size_t len = c.valid ? c.len : 1;
    if (c.valid && letter_or_digit(c.cp)) {
      out += name.substr(i, len);
    } else {
      out += '_';
    }
    i += len;
  }
  return out;
}

std::string visualize_schema_mermaid(const GraphSchema& schema) {
  std::vector<std::string> diagram{"erDiagram"};
  std::vector<std::string> relations;
  for (const auto& [label, vertex] : schema.vertices) {
    mermaid_entity(diagram_identifier(label), vertex.schema, diagram, relations);
  }
  for (const auto& [label, edge] : schema.edges) {
    if (!edge.schema.properties.empty()) {
      // The prefix keeps an edge's entity apart from that of a vertex with the same label. Edges
      // without properties get no entity and show up only as connection lines.
      mermaid_entity(diagram_identifier("edge_" + label), edge.schema, diagram, relations);
    }
  }
  diagram.insert(diagram.end(), relations.begin(), relations.end());
  for (const auto& [label, edge] : schema.edges) {
    for (const EdgeConnection& c : edge.connections) {
      // Endpoints go through the same identifier function as the entity names, so each line meets
      // the box drawn for that label.
      diagram.push_back("  " + diagram_identifier(c.from) + " ||--o{ " + diagram_identifier(c.to) + " : " +
                        relation_label_text(label));
    }
  }
  return join_lines(diagram);
}

std::string visualize_schema_plantuml(const GraphSchema& schema) {
  std::vector<std::string> lines{"@startuml", "!pragma layout smetana"};
  for (const auto& [label, vertex] : schema.vertices) {
    // The quoted label is what the reader sees; the identifier after "as" is what the arrows
    // further down refer to.
    lines.push_back("entity \"" + label + "\" as " + diagram_identifier(label) + " << (V,#ADD8E6) >> {");
    if (const Annotations* a = vertex.schema.annotations.get(); a != nullptr && a->description) {
      std::string text = *a->description;
      // The description has to stay on one line between its dashes, so newlines become spaces.
      for (char& c : text) {
        if (c == '\n') c = ' ';
      }
      lines.push_back("  -- " + text + " --");
    }
    std::vector<PathRow> paths;
    property_paths(vertex.schema, {}, paths);
    for (const PathRow& p : paths) {
      // A star marks a required property, and a space keeps the others aligned. A required,
      // nullable one reads "  * path : type?", followed by its constraints in brackets if it has
      // them.
      std::string line = std::string("  ") + (p.required ? "*" : " ") + " " + p.path + " : " +
                         schema_node_type_text(*p.node);
      if (schema_node_nullable(*p.node)) line += "?";
      if (const std::string c = describe_schema_constraints(*p.node); !c.empty()) line += " [" + c + "]";
      lines.push_back(std::move(line));
    }
    lines.emplace_back("}");
  }
  for (const auto& [label, edge] : schema.edges) {
    for (const EdgeConnection& c : edge.connections) {
      lines.push_back(diagram_identifier(c.from) + " --> " + diagram_identifier(c.to) + " : \"" +
                      relation_label_text(label) + "\"");
    }
  }
  // Ends the entity diagram and opens a second, separate block holding the same schema as JSON,
  // with a blank line between the two.
  lines.insert(lines.end(), {"@enduml", "", "@startjson"});
  value::PropertyMap vertices;
  for (const auto& [label, vertex] : schema.vertices) {
    vertices.insert(value::ShortString(label), structure_value(vertex.schema));
  }
  value::PropertyMap edges;
  for (const auto& [label, edge] : schema.edges) {
    // The connections are put into the key, as the value is taken up by the edge's properties. An
    // edge without connections keeps its plain label.
    const std::string key = edge.connections.empty() ? label : label + " (" + schema_connections_text(edge) + ")";
    edges.insert(value::ShortString(key), structure_value(edge.schema));
  }
  value::PropertyMap block;
  block.insert(value::ShortString("mode"), value::Value::string(value::ShortString(schema_mode_name(schema.mode))));
  block.insert(value::ShortString("vertices"), value::Value::object(std::move(vertices)));
  block.insert(value::ShortString("edges"), value::Value::object(std::move(edges)));
  lines.push_back(indented_json(value::Value::object(std::move(block))));
  lines.emplace_back("@endjson");
  return join_lines(lines);
}

std::string visualize_schema_json_schema(const GraphSchema& schema) {
  value::PropertyMap defs;
  for (const auto& [label, vertex] : schema.vertices) {
    // Vertices and edges share one map of definitions, so the prefix keeps a label used for both
    // from clashing.
    defs.insert(value::ShortString("vertex:" + label), json_schema_definition(vertex.schema, schema.mode));
  }
  for (const auto& [label, edge] : schema.edges) {
    defs.insert(value::ShortString("edge:" + label), json_schema_definition(edge.schema, schema.mode));
  }
  value::PropertyMap doc;
  doc.insert(value::ShortString("$schema"), value::Value::string(value::ShortString(kJsonSchemaDialect)));
  doc.insert(value::ShortString("$defs"), value::Value::object(std::move(defs)));
  return indented_json(value::Value::object(std::move(doc)));
}

}  // namespace knotwarden::graph::schema
