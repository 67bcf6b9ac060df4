/*
 * Prints the option as a call with empty parentheses and fails whatever traverser is tested,
 * copying the option's name into the error.
 */
#include "knotwarden/traversal/step/filter_steps/source_option_step.hpp"

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::traversal::step {

void SourceOptionInChildStep::display(std::string& out) const {
  out += name_;
  out += "()";
}

Result<bool> SourceOptionInChildStep::test(TraversalContext&, const Traverser&) const {
  return fail(error::make_error(error::TraverserError::SourceStepInChild{std::string(name_)}));
}

}  // namespace knotwarden::traversal::step
