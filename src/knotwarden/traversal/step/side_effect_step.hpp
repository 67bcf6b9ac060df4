// SideEffectStep: steps that write into the run's side effects (store,
// aggregate, subgraph, group/group_count into a key, side_effect, fail).
#pragma once

#include <optional>
#include <string_view>

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal {
class SideEffectTable;  // the run's side effects, keyed by name
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

class SideEffectStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kSideEffect;

  virtual Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const = 0;
  // Work after process (subgraph writes its graph, aggregate publishes).
  virtual Status finish(TraversalContext&) const { return {}; }
  virtual std::optional<std::string_view> side_effect_key() const { return std::nullopt; }
  // Makes sure the step's key exists before the step runs.
  virtual void register_side_effect(SideEffectTable&) const {}

  KW_STEP_FAMILY_CLONE(SideEffectStep)
};

}  // namespace knotwarden::traversal::step
