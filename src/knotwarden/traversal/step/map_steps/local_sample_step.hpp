// sample(Scope.local, n): keeps n elements drawn at random, without
// repetition, from the list or map a traverser carries (an array, or an
// object of the drawn entries in drawing order); n at least the size keeps
// everything in order without drawing. A path or a single value passes on
// unchanged. One draw per traverser, whatever its bulk, from the run's
// generator (random.seed repeats it).
//
// One-to-one; bulk, path and sack pass on. Owned by its PipelineEntry.
#pragma once

#include <cstdint>
#include <memory>

#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

class LocalSampleStep final : public MapStep {
 public:
  explicit LocalSampleStep(std::uint64_t amount) : amount_(amount) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<LocalSampleStep>(amount_);
  }

 private:
  std::uint64_t amount_;
};

}  // namespace knotwarden::traversal::step
