// The schema's checks as the graph's writes call them. They read the schema
// under its read lock, which the caller holds. Until a schema carries label
// rules (the schema subsystem adds them) every label passes, as it does under
// the empty schema: the checks below accept everything and leave the values
// as given.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}

namespace knotwarden::graph::internal {

inline Status check_new_vertex_against_schema(const GraphSchema&, const LabelList&,
                                              PropertyMap&) {
  return {};
}
inline Status check_new_edge_against_schema(const GraphSchema&, const std::optional<ShortString>&,
                                            const LabelList&, const LabelList&, PropertyMap&) {
  return {};
}
inline Result<Value> check_property_write_against_schema(const GraphSchema&, ElementKind,
                                                         std::span<const ShortString>,
                                                         std::string_view, Value value) {
  return value;
}
inline Status check_property_removal_against_schema(const GraphSchema&, ElementKind,
                                                    std::span<const ShortString>,
                                                    std::string_view) {
  return {};
}
inline Status check_vertex_labels_against_schema(const GraphSchema&, const LabelList&,
                                                 const PropertyMap&) {
  return {};
}
inline Status check_incident_edges_against_schema(const TraversalGraph&, const GraphSchema&,
                                                  ElementRef, const LabelList&) {
  return {};
}
inline Status check_edge_relabel_against_schema(const GraphSchema&, const ShortString&,
                                                const LabelList&, const LabelList&,
                                                const PropertyMap*) {
  return {};
}
// Validates every live element against a schema about to be installed.
inline Status validate_graph_against_schema(const TraversalGraph&, const GraphSchema&) {
  return {};
}

}  // namespace knotwarden::graph::internal
