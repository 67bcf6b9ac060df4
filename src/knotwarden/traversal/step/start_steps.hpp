// The start steps v() and e() and the inject() step: how a traversal gets its
// first traversers. v() and e() share one step object over a StartState; they
// differ in the kind they scan and in their name. inject() produces traversers
// from values written in the script.
#pragma once

#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/inject_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

// v() (entry name "v") or e() (entry name "e").
class GraphStartStep final : public StartStep {
 public:
  GraphStartStep(StartKind kind, StartState state) : kind_(kind), state_(std::move(state)) {}
  // e(...) as the compiler builds it: the given ids (none without ids), no
  // labels, no property filters, both flags clear.
  static std::unique_ptr<GraphStartStep> edges(
      std::optional<std::vector<value::ShortString>> ids);
  static std::unique_ptr<GraphStartStep> vertices(
      std::optional<std::vector<value::ShortString>> ids);

  std::string_view name() const { return kind_ == StartKind::kVertices ? "v" : "e"; }
  void display(std::string& out) const override { write_start_step(out, name(), state_); }
  StartKind start_kind() const override { return kind_; }
  const StartState& start_state() const override { return state_; }
  StartState& mutable_start_state() override { return state_; }
  std::unique_ptr<StartStep> clone() const override {
    return std::make_unique<GraphStartStep>(*this);
  }

 private:
  StartKind kind_;
  StartState state_;
};

// inject(values...): entry name "inject".
class InjectValuesStep final : public InjectStep {
 public:
  explicit InjectValuesStep(std::vector<value::Value> values) : values_(std::move(values)) {}

  void display(std::string& out) const override;
  // Plain values become computed traversers; a detached vertex or edge record
  // becomes the element of the graph with its "id", or nothing when the graph
  // has none. Bulk 1, no path, the run's initial sack.
  Result<TraverserBatch> produce(TraversalContext& ctx) const override;
  std::unique_ptr<InjectStep> clone() const override;

  const std::vector<value::Value>& values() const { return values_; }

 private:
  std::vector<value::Value> values_;
};

}  // namespace knotwarden::traversal::step
