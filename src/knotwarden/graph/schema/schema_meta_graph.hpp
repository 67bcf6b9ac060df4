// A schema looked at as a small graph of its own: one vertex per declared
// vertex label (its id is the label, its label "schema_vertex") and one edge
// per declared connection, labelled with the edge label. Each vertex and
// edge carries "label_name", the label's "description" when it has one, and
// "schema", the label's property schema as a JSON Schema object. Scripts
// reach it through the schema map methods to_graph(), subgraph(label) and
// subgraph_labels(list), and explore it with ordinary traversal steps.
//
// Also here: the restrictions of a schema to a set of labels that those
// methods build first.
//
// Pure functions; any thread may call them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

// A new graph without a schema of its own. A connection with an end that
// names no declared vertex label ("*", or an undeclared label) adds no edge.
TraversalGraph build_schema_meta_graph(const GraphSchema& schema);

// "label_name", "description" (only when the root node has one), "schema".
value::PropertyMap meta_element_properties(std::string_view label, const PropertySchema& root);

// The vertex labels in `labels` with their schemas; of every edge label only
// the connections whose two ends are both in `labels`, an edge label left
// with none being dropped; mode and meta unchanged. Duplicates in `labels`
// count once; a label the schema does not know selects nothing.
GraphSchema restrict_schema_to_labels(const GraphSchema& schema, std::span<const std::string> labels);

// The part of the schema that lies within one label.
GraphSchema schema_induced_by_label(const GraphSchema& schema, std::string_view label);

}  // namespace knotwarden::graph::schema
