// FlatBarrierStep: barriers that pass traversers on (limit, range, order,
// dedup, barrier, repeat, ...), given the whole batch at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

class FlatBarrierStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kFlatBarrier;

  virtual Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const = 0;
  // For a consumer that takes no more than the first `wanted` records (a
  // limit after the step): at least those of what process() yields, the
  // same and in its order, with the same errors and side effects. Default:
  // process().
  virtual Result<TraverserBatch> process_first(TraversalContext& ctx, TraverserBatch input,
                                               std::uint64_t wanted) const {
    (void)wanted;
    return process(ctx, std::move(input));
  }
  virtual bool body_has_dedup() const { return false; }
  // Whether the step, with its child traversals, needs all of its input
  // before it yields anything: a branching step that holds it in a child
  // then runs that child over its whole batch, and bulk is expanded per
  // walker. Most flat barriers do (order, dedup, range, sample, ...); one
  // that only passes its input on, or loops over it, answers for itself.
  virtual bool needs_whole_input() const { return true; }
  virtual const FlatBarrierStep* repeat_view() const { return nullptr; }
  virtual std::optional<std::string_view> side_effect_key() const { return std::nullopt; }

  KW_STEP_FAMILY_CLONE(FlatBarrierStep)
};

}  // namespace knotwarden::traversal::step
