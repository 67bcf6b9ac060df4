// LocalOrderStep: order(Scope.local). Sorts the collection inside each
// traverser by the same clauses as order() (by() modulators, ascending,
// descending, shuffled with the run's generator): a list's elements come out
// as an array; a map's, record's or object's entries are sorted as entries
// (so Column.keys and Column.values read their key or value) and come out as
// an object, or as a record when the value was one. An element for which a
// clause gives nothing is left out. A path or a single value passes
// unchanged. One-to-one: bulk, path and sack pass on, and a count() right
// after the step takes its input, so a refused by() is met only by a
// traverser the step runs on.
//
// Owned by its PipelineEntry; immutable while it runs.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/order_clauses.hpp"

namespace knotwarden::traversal::step {

class LocalOrderStep final : public MapStep {
 public:
  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::vector<const ChildTraversal*> child_traversals() const override {
    return clauses_.child_traversals();
  }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return clauses_.mutable_child_traversals();
  }
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<LocalOrderStep>(*this);
  }

 private:
  // The refused by(), if any: reported when a traverser arrives.
  std::optional<Error> refusal() const;
  // The items in their new order, each with the traverser's path and sack
  // while its keys are computed.
  Result<value::TraverserValueList> sort(TraversalContext& ctx, const Traverser& t,
                                         value::TraverserValueList items) const;

  OrderClauses clauses_;
};

}  // namespace knotwarden::traversal::step
