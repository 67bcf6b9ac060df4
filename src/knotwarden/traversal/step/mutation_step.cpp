#include "knotwarden/traversal/step/mutation_step.hpp"

#include "knotwarden/traversal/step/child_traversal.hpp"

namespace knotwarden::traversal::step {

bool MutationStep::accept_endpoint(EndpointPayload, std::string_view) { return true; }

}  // namespace knotwarden::traversal::step
