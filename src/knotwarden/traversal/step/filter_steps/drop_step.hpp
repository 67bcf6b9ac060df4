// drop(): removes what each traverser names (a vertex with its edges, an
// edge, or one property of a vertex or an edge) and passes nothing on.
//
// A filter whose test writes: the removal happens while the traverser is
// tested, in batch order, inside the run's unit, which records each removal
// for rollback. A reference that an earlier traverser already removed is
// stale and removes nothing; a traverser's bulk does not matter. Under read
// access the step refuses every removable value with "Cannot mutate
// immutable graph reference". Immutable once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/filter_step.hpp"

namespace knotwarden::traversal::step {

class DropStep final : public FilterStep {
 public:
  void display(std::string& out) const override { out += "drop()"; }
  // Removes the traverser's element or property; always answers false.
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<DropStep>(); }
};

}  // namespace knotwarden::traversal::step
