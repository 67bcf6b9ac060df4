// Builders of the graph's errors: each returns the GraphError boxed as the
// Graph kind of a TraverserError, the error of every graph operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::graph::internal {

using error::GraphError;

// Every builder below ends here, so the boxing into the general error type happens in one place.
// The error is taken by value and moved on, so a string built for it is not copied again at this
// step.
inline Error graph_error(GraphError e) { return error::box_graph_error(std::move(e)); }

inline Error element_removed(ElementKind kind) {
  return graph_error(GraphError::ElementRemoved{kind});
}
// The id is copied into a string of its own, so the error stays valid after the caller's buffer is
// gone.
inline Error vertex_id_taken(std::string_view id) {
  return graph_error(GraphError::VertexIdUniqueConstraint{std::string(id)});
}
inline Error edge_id_taken(std::string_view id) {
  return graph_error(GraphError::EdgeIdUniqueConstraint{std::string(id)});
}
// Unlike an id, the name is handed on as a view with no string made here, so pass text that
// outlives the error, such as a literal.
inline Error sequence_overflow(std::string_view sequence) {
  return graph_error(GraphError::SequenceOverflow{sequence});
}
inline Error invalid_label(std::string_view label) {
  return graph_error(GraphError::InvalidLabel{std::string(label)});
}
// The two arguments differ: `key` is copied, while `kind` goes on as a view and needs lasting
// text.
inline Error invalid_property_value(std::string_view key, std::string_view kind) {
  return graph_error(GraphError::InvalidPropertyValue{std::string(key), kind});
}
inline Error unsupported(std::string_view operation) {
  return graph_error(GraphError::Unsupported{operation});
}
inline Error mark_unavailable(std::string_view reason) {
  return graph_error(GraphError::MarkUnavailable{reason});
}
// `limit` is taken by value and moved in, so it may be text composed for the call; `operation`
// stays a view. Either number may be left empty with std::nullopt.
inline Error resource_limit(std::string_view operation, std::string limit,
                            std::optional<std::uint64_t> max,
                            std::optional<std::uint64_t> observed) {
  return graph_error(GraphError::ResourceLimitExceeded{operation, std::move(limit), max, observed});
}

}  // namespace knotwarden::graph::internal
