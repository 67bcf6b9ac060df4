/*
 * Presents a schema as a graph of its own and cuts schemas down to chosen labels. In the graph
 * each vertex label becomes a vertex whose id is the label text, and each connection whose two
 * ends are declared becomes an edge. The restricting functions return a new schema and leave their
 * input unchanged.
 */
#include "knotwarden/graph/schema/schema_meta_graph.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include "knotwarden/graph/schema/schema_writer.hpp"

namespace knotwarden::graph::schema {

namespace {

using value::ShortString;
using value::Value;

constexpr std::string_view kSchemaVertexLabel = "schema_vertex";

}  // namespace

// The description key is present only when the schema has one; label_name and schema are set in
// all cases.
value::PropertyMap meta_element_properties(std::string_view label, const PropertySchema& root) {
  value::PropertyMap props(3);
  props.insert(ShortString("label_name"), Value::string(ShortString(label)));
  if (root.annotations && root.annotations->description) {
    props.insert(ShortString("description"), Value::string(ShortString(*root.annotations->description)));
  }
  props.insert(ShortString("schema"), write_json_schema_node(root));
  return props;
}

TraversalGraph build_schema_meta_graph(const GraphSchema& schema) {
  TraversalGraph g;
  for (const auto& [label, vertex] : schema.vertices) {
    // A new graph of plain ids refuses nothing; should it, the label is left
    // out rather than the whole graph.
    (void)g.add_vertex(ShortString(label), {ShortString(kSchemaVertexLabel)},
                       meta_element_properties(label, vertex.schema));
  }
  // Has to follow the vertex loop, since endpoints are looked up by id. An edge label with two
  // joinable connections gives two edges with equal properties, and one without connections gives
  // none.
  for (const auto& [label, edge] : schema.edges) {
    for (const EdgeConnection& c : edge.connections) {
      const std::optional<ElementRef> from = g.vertex_by_id(c.from);
      const std::optional<ElementRef> to = g.vertex_by_id(c.to);
      if (!from || !to) continue;  // "*" or an undeclared label: no vertex to join
      (void)g.add_edge(std::nullopt, ShortString(label), *from, *to, meta_element_properties(label, edge.schema));
    }
  }
  return g;
}

GraphSchema restrict_schema_to_labels(const GraphSchema& schema, std::span<const std::string> labels) {
  // Holds views into the caller's strings, which outlive this call.
  const std::unordered_set<std::string_view> wanted(labels.begin(), labels.end());
  GraphSchema out;
  out.mode = schema.mode;
  if (schema.meta) out.meta = value::clone_value(*schema.meta);
  for (const auto& [label, vertex] : schema.vertices) {
    if (wanted.contains(label)) out.vertices.insert(label, vertex);
  }
  for (const auto& [label, edge] : schema.edges) {
    EdgeSchema kept;
    for (const EdgeConnection& c : edge.connections) {
      if (wanted.contains(c.from) && wanted.contains(c.to)) kept.connections.push_back(c);
    }
    // An edge label with no connection left is dropped, and so is one that listed none to begin
    // with. For labels A and B, an edge with A to B and A to C keeps only the first.
    if (kept.connections.empty()) continue;
    kept.schema = edge.schema;
    out.edges.insert(label, std::move(kept));
  }
  return out;
}

// With a single label, only connections from that label to itself survive.
GraphSchema schema_induced_by_label(const GraphSchema& schema, std::string_view label) {
  const std::string one[] = {std::string(label)};
  return restrict_schema_to_labels(schema, one);
}

}  // namespace knotwarden::graph::schema
