/*
 * Settles the two things a step asks its run for on demand: the side-effect table, and the graph
 * for writing. The special members are defined here because the header only declares
 * SideEffectTable, and destroying the owned one needs its full type.
 */
#include "knotwarden/traversal/traversal_context.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"

namespace knotwarden::traversal {

TraversalContext::TraversalContext() = default;
TraversalContext::TraversalContext(TraversalOptions options) : options(std::move(options)) {}
TraversalContext::~TraversalContext() = default;
// The own table moves with its box, so a lent pointer to it stays good.
TraversalContext::TraversalContext(TraversalContext&&) noexcept = default;
TraversalContext& TraversalContext::operator=(TraversalContext&&) noexcept = default;

SideEffectTable& TraversalContext::side_effect_table() {
  // The own table's address is kept in the public pointer, so later calls return here.
  if (side_effects != nullptr) return *side_effects;
  if (!own_side_effects_) own_side_effects_ = std::make_unique<SideEffectTable>();
  side_effects = own_side_effects_.get();
  return *side_effects;
}

Result<graph::TraversalGraph*> TraversalContext::graph_mut() {
  if (writable_graph_ == nullptr) {
    return fail(error::box_graph_error(error::immutable_graph_error()));
  }
  return writable_graph_;
}

}  // namespace knotwarden::traversal
