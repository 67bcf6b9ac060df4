// sum(), min(), max(), mean() and median() as barriers: each consumes the
// whole stream and emits at most one traverser (bulk 1, no path, the run's
// starting sack) holding the reduction; an empty stream, or one of nulls and
// missing properties only, emits nothing. Bulk is used arithmetically, never
// expanded: sum() multiplies by it, mean() and median() weigh by it, min()
// and max() ignore it.
//
// Immutable after construction; run on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "knotwarden/traversal/step/barrier_step.hpp"

namespace knotwarden::traversal::step {

class ReducingStep final : public BarrierStep {
 public:
  // Declaration order follows the reducer kinds; median has none.
  enum class Kind : std::uint8_t { kSum, kMin, kMax, kMean, kMedian };

  explicit ReducingStep(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "sum", "min", "max", "mean" or "median": the entry name and the word of
  // its messages.
  std::string_view word() const;

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<BarrierStep> clone() const override {
    return std::make_unique<ReducingStep>(kind_);
  }

 private:
  Kind kind_;
};

}  // namespace knotwarden::traversal::step
