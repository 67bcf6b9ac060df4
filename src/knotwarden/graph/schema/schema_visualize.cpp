/*
 * Draws a schema as an indented tree or as Markdown tables. Both drawings rest on property_rows,
 * which flattens one node into its direct rows: schema_tree_lines recurses over them with a
 * growing prefix, while property_paths turns them into dotted paths that become table rows. The
 * constraint, annotation and type texts are shared, so a change to one shows in both forms. Rows
 * carry pointers and views into the schema instead of copies, so the schema must stay alive and
 * unchanged while they are in use.
 */
#include "knotwarden/graph/schema/schema_visualize.hpp"

#include <algorithm>

#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph::schema {

namespace {

// Each piece is four columns wide, which keeps a child's connector directly under the text of its
// parent. The line-drawing characters take several bytes in UTF-8, so byte length is not display
// width.
constexpr std::string_view kBranch = "├── ";
constexpr std::string_view kLast = "└── ";
constexpr std::string_view kUnderBranch = "│   ";
constexpr std::string_view kUnderLast = "    ";

// The compact JSON of a value; empty when it has none.
std::string json_or_empty(const value::Value& v) {
  auto text = value::value_to_json_text_compact(v);
  return text ? std::move(*text) : std::string();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool has_properties(const PropertySchema& node) { return !node.properties.empty(); }

// Adds one part at most, and none when both bounds are absent. With the word "length", bounds 2
// and 8 give "length 2..8" and a lone lower bound of 2 gives "length >= 2"; an empty word drops
// the leading space too.
void range_text(std::vector<std::string>& parts, std::string_view word, std::optional<std::uint64_t> lo,
                std::optional<std::uint64_t> hi) {
  const std::string lead = word.empty() ? std::string() : std::string(word) + " ";
  if (lo && hi) {
    parts.push_back(lead + std::to_string(*lo) + ".." + std::to_string(*hi));
  } else if (lo) {
    parts.push_back(lead + ">= " + std::to_string(*lo));
  } else if (hi) {
    parts.push_back(lead + "<= " + std::to_string(*hi));
  }
}

// "Label (additional: false)" when the root node sets it.
std::string label_text(std::string_view label, const PropertySchema& root) {
  std::string out(label);
  // The flag has three states: this tests whether it is set, and the dereference below reads its
  // value. An explicit false is therefore printed, while an unset flag adds nothing.
  if (root.additional_properties) {
    out += " (additional: ";
    out += *root.additional_properties ? "true" : "false";
    out += ")";
  }
  return out;
}

std::string connections_text(const EdgeSchema& edge) {
  std::vector<std::string> parts;
  for (const EdgeConnection& c : edge.connections) parts.push_back(c.from + " -> " + c.to);
  return join(parts, ", ");
}

// ---- Markdown ------------------------------------------------------------------

struct MarkdownRow {
  bool edge = false;
  std::string label, connections, property, type, required, nullable, constraints, notes;
};

// A bare pipe would end the table cell and a line feed would end the row, so "a|b" becomes "a\|b"
// and a line feed becomes a space.
std::string markdown_cell_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void markdown_label_rows(std::vector<MarkdownRow>& rows, bool edge, std::string_view label,
                         const std::string& connections, const PropertySchema& root) {
  MarkdownRow base;
  base.edge = edge;
  base.label = label_text(label, root);
  base.connections = connections;
  std::vector<PathRow> paths;
  property_paths(root, {}, paths);
  const std::string root_notes = describe_schema_annotations(root.annotations.get());
  // The label gets a row of its own when it has no properties, so that it still appears in the
  // table, or when it has notes, which have no other place. A label with a title and two
  // properties yields three rows; without the title it yields two.
  if (paths.empty() || !root_notes.empty()) {
    MarkdownRow row = base;
    row.property = row.type = row.required = row.nullable = row.constraints = "-";
    row.notes = root_notes;
    rows.push_back(std::move(row));
  }
  for (const PathRow& p : paths) {
    MarkdownRow row = base;
    row.property = p.path;
    row.type = schema_node_type_text(*p.node);
    row.required = p.required ? "yes" : "no";
    row.nullable = schema_node_nullable(*p.node) ? "yes" : "no";
    row.constraints = describe_schema_constraints(*p.node);
    if (row.constraints.empty()) row.constraints = "-";
    row.notes = describe_schema_annotations(p.node->annotations.get());
    rows.push_back(std::move(row));
  }
}

// Takes the rows of both element kinds and keeps those matching `edge`, so the caller passes the
// same vector twice.
void markdown_section(std::string& out, const std::vector<MarkdownRow>& rows, bool edge) {
  out += edge ? "### Edges\n\n" : "### Vertices\n\n";
  const bool any = std::any_of(rows.begin(), rows.end(), [edge](const MarkdownRow& r) { return r.edge == edge; });
  if (!any) {
    out += edge ? "*(no edge labels)*\n\n" : "*(no vertex labels)*\n\n";
    return;
  }
  // The header, the separator and the cells pushed below must agree in number and order: eight
  // columns for edges, seven for vertices, with Connections second.
  out += edge ? "| Label | Connections | Property | Type | Required | Nullable | Constraints | Notes |\n"
                "| --- | --- | --- | --- | --- | --- | --- | --- |\n"
              : "| Label | Property | Type | Required | Nullable | Constraints | Notes |\n"
                "| --- | --- | --- | --- | --- | --- | --- |\n";
  for (const MarkdownRow& r : rows) {
    if (r.edge != edge) continue;
    std::vector<std::string> cells{markdown_cell_text(r.label)};
    if (edge) cells.push_back(markdown_cell_text(r.connections));
    cells.push_back(markdown_cell_text(r.property));
    cells.push_back(markdown_cell_text(r.type));
    // This cell and the next hold only "yes", "no" or "-", so they need no escaping.
    cells.push_back(r.required);
    cells.push_back(r.nullable);
    cells.push_back(markdown_cell_text(r.constraints));
    cells.push_back(markdown_cell_text(r.notes));
    out += "| " + join(cells, " | ") + " |\n";
  }
  out += "\n";
}

}  // namespace

// Lists one level only; callers descend through each row's node. Names that two alternatives share
// are not merged, so each alternative contributes its own row. A name in `required` without a
// matching property produces no row.
std::vector<PropertyRow> property_rows(const PropertySchema& node) {
  std::vector<PropertyRow> rows;
  for (const auto& [name, child] : node.properties) {
    const bool required = std::find(node.required.begin(), node.required.end(), name) != node.required.end();
    rows.push_back(PropertyRow{name, &child, required, false});
  }
  // Items get a row only when there is something to draw beneath them: properties, nested items or
  // alternatives. An array of plain strings adds none.
  if (const PropertySchema* items = node.items.get();
      items != nullptr && (has_properties(*items) || items->items || items->any_of)) {
    // The required flag on an items row is a filler: neither the tree nor the path walk reads it.
    rows.push_back(PropertyRow{"[]", items, true, true});
  }
  if (node.any_of) {
    for (const PropertySchema& variant : *node.any_of) {
      // An alternative's rows join the same level as the node's own, and their required flags come
      // from the alternative's list, not from this node's.
      std::vector<PropertyRow> more = property_rows(variant);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  return rows;
}

void property_paths(const PropertySchema& node, const std::string& prefix, std::vector<PathRow>& out) {
  for (const PropertyRow& row : property_rows(node)) {
    // Items extend the prefix without a path of their own. For an array "tags" of objects with
    // "name", the output is "tags" and then "tags[].name", never "tags[]".
    if (row.items_row) {
      property_paths(*row.node, prefix + "[]", out);
      continue;
    }
    // The prefix is empty only directly below the label, where a leading dot would be wrong.
    std::string path = prefix.empty() ? std::string(row.name) : prefix + "." + std::string(row.name);
    out.push_back(PathRow{path, row.node, row.required});
    property_paths(*row.node, path, out);
  }
}

std::string schema_title(const GraphSchema& schema) {
  std::string out = "Schema (mode: ";
  out += schema_mode_name(schema.mode);
  out += ")";
  if (schema.meta) out += " meta: " + json_or_empty(*schema.meta);
  return out;
}

// Parts come out in a fixed order. Two inclusive bounds merge into one range, while exclusive
// bounds stay separate: minimum 1, maximum 10 and exclusive maximum 10 read "1..10, < 10".
std::string describe_schema_constraints(const PropertySchema& node) {
  std::vector<std::string> parts;
  if (const Constraints* c = node.constraints.get()) {
    if (c->minimum && c->maximum) {
      parts.push_back(numeric_bound_text(*c->minimum) + ".." + numeric_bound_text(*c->maximum));
    } else if (c->minimum) {
      parts.push_back(">= " + numeric_bound_text(*c->minimum));
    } else if (c->maximum) {
      parts.push_back("<= " + numeric_bound_text(*c->maximum));
    }
    if (c->exclusive_minimum) parts.push_back("> " + numeric_bound_text(*c->exclusive_minimum));
    if (c->exclusive_maximum) parts.push_back("< " + numeric_bound_text(*c->exclusive_maximum));
    range_text(parts, "length", c->min_length, c->max_length);
    if (c->pattern) parts.push_back("pattern " + c->pattern->pattern());
    range_text(parts, "items", c->min_items, c->max_items);
    // The allowed values are wrapped in a list value so that they print as a single JSON array.
    if (c->enum_values) parts.push_back("one of " + json_or_empty(value::Value::list(*c->enum_values)));
    if (c->const_value) parts.push_back("= " + json_or_empty(*c->const_value));
  }
  if (node.additional_properties) {
    parts.push_back(std::string("additional: ") + (*node.additional_properties ? "true" : "false"));
  }
  // Read from the annotations but listed with the constraints; describe_schema_annotations leaves
  // it out, so a drawing that shows both texts prints it once.
  if (const Annotations* a = node.annotations.get(); a != nullptr && a->deprecated == true) {
    parts.emplace_back("deprecated");
  }
  return join(parts, ", ");
}

// Accepts null, since callers pass the raw pointer of a node that may have no annotations.
std::string describe_schema_annotations(const Annotations* a) {
  if (a == nullptr) return {};
  std::vector<std::string> parts;
  if (a->title) parts.push_back(*a->title);
  if (a->description) {
    std::string one_line = *a->description;
    // Each tree row is one line, so line feeds inside a description would break the drawing.
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    parts.push_back(std::move(one_line));
  }
  if (a->default_value) parts.push_back("default " + json_or_empty(*a->default_value) + " (annotation)");
  return join(parts, "; ");
}

bool schema_node_nullable(const PropertySchema& node) { return schema_types_contain(node, SchemaType::kNull); }

std::string schema_node_type_text(const PropertySchema& node) { return fmt_schema_types(node); }

void schema_tree_lines(const PropertySchema& node, const std::string& prefix, std::vector<std::string>& lines) {
  const std::vector<PropertyRow> rows = property_rows(node);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PropertyRow& row = rows[i];
    // Judged over the merged list from property_rows, so the rows of all alternatives share a
    // single closing connector.
    const bool last = i + 1 == rows.size();
    std::string line = prefix;
    line += last ? kLast : kBranch;
    // An items row shows its type alone; flags, constraints and notes are written for named
    // properties only.
    if (row.items_row) {
      line += "[] items: " + schema_node_type_text(*row.node);
    } else {
      line += std::string(row.name) + ": " + schema_node_type_text(*row.node);
      std::vector<std::string> parts;
      if (row.required) parts.emplace_back("required");
      if (schema_node_nullable(*row.node)) parts.emplace_back("nullable");
      if (std::string c = describe_schema_constraints(*row.node); !c.empty()) parts.push_back(std::move(c));
      if (std::string n = describe_schema_annotations(row.node->annotations.get()); !n.empty()) {
        parts.push_back(std::move(n));
      }
      if (!parts.empty()) line += " (" + join(parts, ", ") + ")";
    }
    lines.push_back(std::move(line));
    // The row's own line is already stored, so its children follow it directly. Under a last row
    // the prefix grows by spaces, because no sibling remains for a vertical bar to lead to; under
    // any other row the bar continues.
    schema_tree_lines(*row.node, prefix + std::string(last ? kUnderLast : kUnderBranch), lines);
  }
}

// Vertices and edges are gathered into one list first, because only the final entry overall may
// take the closing connector. With vertex a and edge b, a gets "├── " and b gets "└── ". A schema
// without labels yields the title line alone.
std::string visualize_schema_tree(const GraphSchema& schema) {
  struct Item {
    std::string text;
    const PropertySchema* root;
  };
  std::vector<Item> items;
  for (const auto& [label, vertex] : schema.vertices) {
    items.push_back(Item{"vertex " + label_text(label, vertex.schema), &vertex.schema});
  }
  for (const auto& [label, edge] : schema.edges) {
    std::string text = "edge " + label_text(label, edge.schema);
    if (!edge.connections.empty()) text += " [" + connections_text(edge) + "]";
    items.push_back(Item{std::move(text), &edge.schema});
  }
  std::vector<std::string> lines{schema_title(schema)};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool last = i + 1 == items.size();
    lines.push_back(std::string(last ? kLast : kBranch) + items[i].text);
    schema_tree_lines(*items[i].root, std::string(last ? kUnderLast : kUnderBranch), lines);
  }
  return join(lines, "\n");
}

// Vertex rows carry empty connections, which their section does not print. An edge without
// connections reads "any" here, whereas the tree leaves out its brackets. Both sections are always
// written, with a placeholder when one has no rows.
std::string visualize_schema_markdown(const GraphSchema& schema) {
  std::vector<MarkdownRow> rows;
  for (const auto& [label, vertex] : schema.vertices) markdown_label_rows(rows, false, label, {}, vertex.schema);
  for (const auto& [label, edge] : schema.edges) {
    markdown_label_rows(rows, true, label, edge.connections.empty() ? "any" : connections_text(edge), edge.schema);
  }
  std::string out = "**" + markdown_cell_text(schema_title(schema)) + "**\n\n";
  markdown_section(out, rows, false);
  markdown_section(out, rows, true);
  return out;
}

std::string schema_connections_text(const EdgeSchema& edge) { return connections_text(edge); }

}  // namespace knotwarden::graph::schema
