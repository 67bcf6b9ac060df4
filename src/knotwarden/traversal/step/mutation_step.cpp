#include "knotwarden/traversal/step/mutation_step.hpp"

#include "knotwarden/traversal/step/child_traversal.hpp"

namespace knotwarden::traversal::step {

ModulatorAnswer MutationStep::accept_endpoint(EndpointPayload, std::string_view) {
  return ModulatorRefusal{};
}

}  // namespace knotwarden::traversal::step
