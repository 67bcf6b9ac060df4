/*
 * Gives the default answer to an offered endpoint traversal: a refusal, which add_step turns into
 * a placeholder.
 */
#include "knotwarden/traversal/step/mutation_step.hpp"

#include "knotwarden/traversal/step/child_traversal.hpp"

namespace knotwarden::traversal::step {

ModulatorAnswer MutationStep::accept_endpoint(EndpointPayload, StepId) {
  return ModulatorRefusal{};
}

}  // namespace knotwarden::traversal::step
