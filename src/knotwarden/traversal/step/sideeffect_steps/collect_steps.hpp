// Steps that fill side effects and the step that reads them back:
//
//  - store(key) / aggregate(key): add every traverser's value (or its by()
//    projection) to the side effect under the key, once per unit of bulk,
//    and pass the traverser on. A reduced value under the key is brought up
//    to date after each traverser (store) or once per batch (aggregate).
//  - side_effect(__...): runs the child for each traverser, for its effects.
//  - cap(keys...): emits the current value of one side effect, or a map of
//    several, once the stream before it has passed.
//
// Run on the traversal's thread; the side-effect table is the run's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::step {

// Adds `v` (standing for `bulk` walkers) to the side effect under `key`,
// making a list when the key is absent: a list takes it once per walker, a
// set once, a reduced value queues its plain value once per walker, and a
// single value becomes a list of itself and the new ones. A subgraph or a
// group map under the key is refused. Copies are checked against
// bulk.max_expansion, traversal.max_materialized_bytes and the memory budget
// before the entry is looked at.
Status add_to_side_effect(TraversalContext& ctx, std::string_view key, value::TraverserValue v,
                          std::uint64_t bulk, std::string_view step);

// Folds the pending values of a reduced value under `key` into its current
// value (assign and addAll take the whole pending list at once). Any other
// entry is left alone.
Status reduce_side_effect(TraversalContext& ctx, std::string_view key);

class StoreStep final : public SideEffectStep {
 public:
  StoreStep(value::ShortString key, bool aggregate) : key_(std::move(key)), aggregate_(aggregate) {}

  std::string_view step_name() const { return aggregate_ ? "aggregate" : "store"; }
  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  Status finish(TraversalContext& ctx) const override;
  std::optional<std::string_view> side_effect_key() const override { return key_.view(); }
  void register_side_effect(SideEffectTable& table) const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<SideEffectStep> clone() const override { return std::make_unique<StoreStep>(*this); }

 private:
  value::ShortString key_;
  bool aggregate_;
  std::optional<ByProjection> by_;
  std::uint64_t by_count_ = 0;
  ModulatorProblem refused_;
};

class SideEffectTraversalStep final : public SideEffectStep {
 public:
  explicit SideEffectTraversalStep(ChildTraversal child) : child_(std::move(child)) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return {&child_}; }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return {&child_}; }
  std::unique_ptr<SideEffectStep> clone() const override {
    return std::make_unique<SideEffectTraversalStep>(*this);
  }

 private:
  ChildTraversal child_;
};

// fail() / fail(message): the first traverser that reaches it ends the run
// with the Fail error naming the message and a short description of the
// traverser's value.
class FailStep final : public SideEffectStep {
 public:
  explicit FailStep(std::optional<value::ShortString> message) : message_(std::move(message)) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<SideEffectStep> clone() const override { return std::make_unique<FailStep>(*this); }

 private:
  std::optional<value::ShortString> message_;
};

// What fail() says of a value: v[id] / e[id] (v[?] when gone), else the
// value's compact JSON text, or its kind name when it has none; cut after
// 80 characters with "...". Long values are written only as far as shown.
std::string describe_failing_value(const graph::TraversalGraph& g, const value::TraverserValue& v);

class CapStep final : public BarrierStep {
 public:
  explicit CapStep(std::vector<value::ShortString> keys) : keys_(std::move(keys)) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  bool yields_one() const override { return true; }
  std::unique_ptr<BarrierStep> clone() const override { return std::make_unique<CapStep>(*this); }

 private:
  std::vector<value::ShortString> keys_;
};

}  // namespace knotwarden::traversal::step
