// OrderStep (entry "order"): order() in its global form. Sorts the whole
// batch stably by its by() clauses (the values themselves without any),
// ascending, descending or shuffled with the run's generator; a traverser
// for which a clause's projection gives nothing is dropped. Bulk plays no
// part: a traverser of bulk 5 is one item and leaves with bulk 5.
//
// Built by the compiler without clauses; by() modulators arrive through
// accept_by. Owned by its PipelineEntry; immutable while it runs.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/shared/order_clauses.hpp"

namespace knotwarden::traversal::step {

class OrderStep final : public FlatBarrierStep {
 public:
  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  // A top-k: every key is made as for process(), then only the first
  // `wanted` are sorted out.
  Result<TraverserBatch> process_first(TraversalContext& ctx, TraverserBatch input,
                                       std::uint64_t wanted) const override;
  std::vector<const ChildTraversal*> child_traversals() const override {
    return clauses_.child_traversals();
  }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return clauses_.mutable_child_traversals();
  }
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<OrderStep>(*this);
  }

  const OrderClauses& clauses() const { return clauses_; }

 private:
  Result<TraverserBatch> sorted(TraversalContext& ctx, TraverserBatch input, std::optional<std::size_t> first) const;

  OrderClauses clauses_;
};

}  // namespace knotwarden::traversal::step
