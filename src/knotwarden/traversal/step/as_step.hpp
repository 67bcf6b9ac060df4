// AsStep: the interface of as(), which labels the current position of every
// traverser's path.
#pragma once

#include <memory>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

using LabelList = std::shared_ptr<const std::vector<value::ShortString>>;

class AsStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kAs;

  // Changes one traverser in place (its path entry).
  virtual Status apply_labels(TraversalContext& ctx, Traverser& t) const = 0;
  virtual LabelList path_labels() const = 0;

  KW_STEP_FAMILY_CLONE(AsStep)
};

}  // namespace knotwarden::traversal::step
