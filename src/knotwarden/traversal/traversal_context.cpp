#include "knotwarden/traversal/traversal_context.hpp"

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::traversal {

Result<graph::TraversalGraph*> TraversalContext::graph_mut() {
  if (writable_graph_ == nullptr) {
    return fail(error::box_graph_error(error::immutable_graph_error()));
  }
  return writable_graph_;
}

}  // namespace knotwarden::traversal
