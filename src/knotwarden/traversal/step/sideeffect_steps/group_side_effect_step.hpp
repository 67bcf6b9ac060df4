// group(key) and group_count(key): the map of group() / group_count() built
// as a side effect. Every traverser passes on unchanged; its key and value
// (the by() rules and value modes of the barrier form) go into the group map
// under the side-effect key, where cap(key) reads it. Several steps naming
// one key fill one map, as long as they fill a group key the same way. A
// reducing value by() runs after each batch, once per group that received
// traversers, over everything that group has collected since the run began.
//
// Owns its by() projections; run on the traversal's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class GroupSideEffectStep final : public SideEffectStep {
 public:
  GroupSideEffectStep(value::ShortString key, bool is_count)
      : key_(std::move(key)), group_(is_count) {}

  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override {
    return group_.accept_by(std::move(projection), modulator);
  }
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  Status finish(TraversalContext& ctx) const override;
  std::optional<std::string_view> side_effect_key() const override { return key_.view(); }
  void register_side_effect(SideEffectTable& table) const override;
  std::vector<const ChildTraversal*> child_traversals() const override {
    return group_.child_traversals();
  }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return group_.mutable_child_traversals();
  }
  std::unique_ptr<SideEffectStep> clone() const override {
    return std::make_unique<GroupSideEffectStep>(*this);
  }

 private:
  value::ShortString key_;
  // Holds the by()s and decides the value mode, as for the barrier form.
  GroupStep group_;
};

}  // namespace knotwarden::traversal::step
