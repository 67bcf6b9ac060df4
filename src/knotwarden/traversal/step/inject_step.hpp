// InjectStep: the interface of inject(), which produces traversers from values
// written in the script and appends them after the batch that reached it.
#pragma once

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

class InjectStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kInject;

  // A new batch made from the step's values (the incoming batch is not read).
  virtual Result<TraverserBatch> produce(TraversalContext& ctx) const = 0;

  KW_STEP_FAMILY_CLONE(InjectStep)
};

}  // namespace knotwarden::traversal::step
