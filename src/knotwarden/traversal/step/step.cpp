#include "knotwarden/traversal/step/step.hpp"

#include "knotwarden/traversal/step/path_analysis.hpp"

#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"

namespace knotwarden::traversal::step {

StepBase::~StepBase() = default;

std::string StepBase::describe() const {
  std::string out;
  display(out);
  return out;
}

ModulatorAnswer StepBase::accept_from_to(FromToPayload, StepId) { return ModulatorRefusal{}; }
ModulatorAnswer StepBase::accept_by(ByProjection, std::string_view) {
  return ModulatorRefusal{};
}

std::vector<const ChildTraversal*> StepBase::child_traversals() const { return {}; }
std::vector<ChildTraversal*> StepBase::mutable_child_traversals() { return {}; }
bool StepBase::children_write() const {
  for (const ChildTraversal* c : child_traversals()) {
    if (c != nullptr && c->per_unit) return true;
  }
  return false;
}
PathRequirement StepBase::path_requirement() const { return {}; }
// Children whose output does not continue past the step (the filters, the
// by() children of reducing steps): each walked with nothing needed after
// it. Steps whose children's output flows on override this.
PathRequirement StepBase::analyze_child_paths(PathAnalysisState& state) {
  const std::vector<ChildTraversal*> children = mutable_child_traversals();
  return union_child_requirements(state, children, PathRequirement::none());
}

}  // namespace knotwarden::traversal::step
