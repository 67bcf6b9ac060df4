// TreeSideEffectStep (entry "tree"): tree("key") adds the path of every
// traverser that reaches it to a tree kept under that side-effect key and
// passes the traversers on unchanged. The tree is an Object traverser value
// whose keys are the first values of the paths, each holding the subtree of
// the values that followed; it records which paths occurred, not how often.
// by() modulators project the path values level by level, in turn.
//
// TreeStep (entry "tree", family Barrier): tree() without a key gathers the
// paths of every traverser that reaches it into one tree, built by the same
// tree_collect, and emits it as one traverser (bulk 1, no path, the run's
// starting sack). A traverser adds its path once, whatever its bulk.
//
// Owned by its PipelineEntry; runs on the traversal's thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

// Adds the path of each traverser of `batch` (start first) to `tree`: the
// value at position i projected by bys.cycled(i), a position without a value
// left out; a traversal by() sees a one-entry path of the value when
// `children_need_paths`. A traverser that records no path adds nothing. Paths
// added before an error stay in the tree.
Status tree_collect(TraversalContext& ctx, value::TraverserValueMap& tree,
                    const TraverserBatch& batch, const ProjectionBys& bys,
                    bool children_need_paths);

class TreeSideEffectStep final : public FlatBarrierStep {
 public:
  explicit TreeSideEffectStep(value::ShortString key) : key_(std::move(key)) {}

  void display(std::string& out) const override;
  // Keeps every by(); the first one the step cannot use is reported when the
  // step runs.
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return bys_.mutable_children();
  }
  PathRequirement path_requirement() const override { return PathRequirement::whole(); }
  // The by() children get paths of their own; the step asks nothing more of
  // the enclosing path than its own whole-path need.
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::optional<std::string_view> side_effect_key() const override { return key_.view(); }
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<TreeSideEffectStep>(*this);
  }

 private:
  value::ShortString key_;
  ProjectionBys bys_;
  bool children_need_paths_ = false;
};

class TreeStep final : public BarrierStep {
 public:
  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  bool yields_one() const override { return true; }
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
