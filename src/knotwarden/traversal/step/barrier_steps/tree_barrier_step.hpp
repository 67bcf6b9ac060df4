// TreeStep (entry "tree"): tree() without a key, a reducing barrier that
// gathers the paths of every traverser that reaches it into one tree (nested
// maps of the distinct values at each depth, in first-arrival order) and
// emits it as one traverser. A traverser adds its path once, whatever its
// bulk. by() modulators project the levels in turn (tree_collect, shared with
// tree(key)).
//
// Owned by its PipelineEntry; runs on the traversal's thread.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/projection_bys.hpp"

namespace knotwarden::traversal::step {

class TreeStep final : public BarrierStep {
 public:
  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  bool yields_one() const override { return true; }
  // Before a count() no path is read; only a refused by() is reported.
  bool may_fail() const override { return bys_.refusal("tree").has_value(); }
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return bys_.mutable_children(); }
  PathRequirement path_requirement() const override { return PathRequirement::whole(); }
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::unique_ptr<BarrierStep> clone() const override { return std::make_unique<TreeStep>(*this); }

 private:
  ProjectionBys bys_;
  bool children_need_paths_ = false;
};

}  // namespace knotwarden::traversal::step
