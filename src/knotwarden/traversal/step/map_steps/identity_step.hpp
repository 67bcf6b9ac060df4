// identity(): hands every traverser on unchanged. Also the single step of the
// child traversal that a bare by() records, so it is what that by() runs.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

// Entry name "identity"; no fields.
class IdentityStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "identity()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override { return t; }
  // The traverser passes as it is: its path gains no position.
  bool extends_path() const override { return false; }
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<IdentityStep>(); }
};

}  // namespace knotwarden::traversal::step
