// The types a GraphML file cannot carry, restored from the graph's schema
// when a node or a labelled edge is finished: GraphML stores arrays and
// objects as their JSON text and UUIDs as plain text, so a property whose
// schema node (under the first of the element's labels that declares it)
// wants a container is parsed from its text, and every schema-typed value is
// then converted as the graph's own writes would convert it.
//
// Takes the schema state's read lock for each lookup only; the parsing and
// conversion run without it. Called by the GraphML reader on its thread.
#pragma once

#include <span>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph
namespace knotwarden::value {
class PropertyMap;
}  // namespace knotwarden::value

namespace knotwarden::io {

enum class GraphMLElement : std::uint8_t { kVertex, kEdge };

// Whether the graph's schema declares labels of `element`'s kind: where it
// declares none, restore_schema_types leaves every property as it is.
bool schema_declares_labels(const graph::TraversalGraph& graph, GraphMLElement element);

// Converts `properties` in place, or answers the first property that does
// not fit its node (AmbiguousContainerImport, InvalidJsonValue or
// InvalidAttributeValue); the properties are then partly converted.
Status restore_schema_types(const graph::TraversalGraph& graph, GraphMLElement element,
                            std::span<const value::ShortString> labels,
                            value::PropertyMap& properties);

}  // namespace knotwarden::io
