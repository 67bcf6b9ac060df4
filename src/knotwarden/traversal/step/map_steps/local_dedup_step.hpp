// LocalDedupStep: dedup(Scope.local). Keeps the first occurrence of each
// element of the list a traverser carries (a computed list, a stored list
// property, an array), in order, and emits an array even when nothing
// repeats; elements compare as dedup() compares traversers (DistinctKey).
// Any other value (maps, records, paths, single values) passes unchanged.
//
// One-to-one: bulk, path and sack pass on; the seen-set lives for one
// traverser. Plain value; owned by its PipelineEntry.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

class LocalDedupStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "dedup(Scope.local)"; }
  // Fails only when an element cannot be resolved to its plain value.
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<LocalDedupStep>(); }
};

}  // namespace knotwarden::traversal::step
