// fold() and fold(seed, Operator): a barrier that emits exactly one
// traverser (bulk 1, no path, the run's starting sack). fold() gathers the
// values of the stream into one array, in order, one entry per unit of bulk
// (elements stay references); the seeded form resolves every value to a plain
// value and combines it into an accumulator that starts as the seed. Bulks
// above 1 are expanded under bulk.max_expansion, the materialised-bytes limit
// and the memory budget, all checked before anything is allocated.
//
// Owns its seed; immutable after construction; run on the traversal's thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class FoldStep final : public BarrierStep {
 public:
  FoldStep() = default;
  FoldStep(value::Value seed, Operator op) : seed_and_operator_(std::in_place, std::move(seed), op) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  bool yields_one() const override { return true; }
  std::unique_ptr<BarrierStep> clone() const override { return std::make_unique<FoldStep>(*this); }

 private:
  std::optional<std::pair<value::Value, Operator>> seed_and_operator_;
};

}  // namespace knotwarden::traversal::step
