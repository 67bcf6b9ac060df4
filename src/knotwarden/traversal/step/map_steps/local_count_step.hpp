// count(Scope.local): the size of the collection a traverser carries (a
// list's length, a map's entries, a path's steps, a record's values) as a
// computed integer; any single value counts 1, a string too, whatever its
// length. Bulk, path and sack pass on unchanged; the bulk plays no part.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

// Entry name "count"; no fields.
class LocalCountStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "count(Scope.local)"; }
  // Never fails: a property that can no longer be read counts 1.
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<LocalCountStep>(); }
};

}  // namespace knotwarden::traversal::step
