// sack(Operator) (SackOperatorStep, entry "sack"): folds a value into each
// traverser's sack with the operator: the current sack (null without one) on
// the left, the traverser's value or its by() projection on the right. The
// traverser passes on with its new sack, once per traverser whatever its
// bulk; a by() that yields nothing drops it.
//
// One by() at most: a second one, a Column or a vertex-label list is
// recorded and fails each traverser that reaches the step. Immutable once
// built and analysed; run on the traversal's thread.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"

namespace knotwarden::traversal::step {

class SackOperatorStep final : public FlatMapStep {
 public:
  static constexpr std::string_view kEntryName = "sack";

  explicit SackOperatorStep(Operator op) : op_(op) {}

  // sack(Operator.sum), then .by(...) when one is held.
  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  bool extends_path() const override { return false; }
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<SackOperatorStep>(*this);
  }

 private:
  std::optional<ByProjection> by_;
  std::uint64_t offered_ = 0;
  ModulatorProblem refused_;
  Operator op_;
};

}  // namespace knotwarden::traversal::step
