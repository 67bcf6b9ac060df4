// LocalReduceStep: sum, min, max and mean with Scope.local. Reduces the
// collection inside each traverser (a list, a stored list property, an array,
// the values of a path) to one value with the reducing barriers' accumulator;
// a single value counts as a collection of one, a map is refused. Each element
// is added once, whatever the traverser's bulk, so mean() counts elements.
// A collection that gives no result (empty, nulls only, a property that is
// gone) drops the traverser.
//
// One-to-one: bulk, path and sack pass on. Plain value; owned by its
// PipelineEntry.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/reduce_accumulator.hpp"

namespace knotwarden::traversal::step {

class LocalReduceStep final : public MapStep {
 public:
  explicit LocalReduceStep(Reducer reducer) : reducer_(reducer) {}

  Reducer reducer() const { return reducer_; }
  void display(std::string& out) const override;
  // A traverser without a result is a QueryExecution error here.
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<LocalReduceStep>(reducer_);
  }

 private:
  Reducer reducer_;
};

}  // namespace knotwarden::traversal::step
