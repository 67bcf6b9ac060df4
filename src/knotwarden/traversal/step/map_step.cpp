/*
 * Supplies the defaults a one-to-one step inherits: any with() option is refused, and map_next
 * wraps map_one's answer, so nothing is dropped.
 */
#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

std::optional<std::string> MapStep::accept_with(WithTokens) {
  return std::string(kWithRefusal);
}

Result<std::optional<Traverser>> MapStep::map_next(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(Traverser out, map_one(ctx, std::move(t)));
  return std::optional<Traverser>(std::move(out));
}

}  // namespace knotwarden::traversal::step
