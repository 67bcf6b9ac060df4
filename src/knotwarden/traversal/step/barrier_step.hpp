// BarrierStep: reducing barriers (fold, sum, group, group_count, ...) that
// consume the whole batch and emit their results.
#pragma once

#include <cstdint>

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

class BarrierStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kBarrier;

  virtual Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const = 0;
  // A code the optimizer's group-count rule reads; 0 = none.
  virtual std::uint8_t group_hint() const { return 0; }
  // Exactly one result whatever the input (fold, cap, group, group_count,
  // tree). Such a step is not run before a count(), which answers 1: what it
  // would have failed on (a missing cap() key, a refused by(), a fold's
  // operator) is never met.
  virtual bool yields_one() const { return false; }

  KW_STEP_FAMILY_CLONE(BarrierStep)
};

}  // namespace knotwarden::traversal::step
