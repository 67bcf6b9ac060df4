// path() and map(traversal).
//
// path(): the traverser's recorded path as a Path value, oldest position
// first, each position with its step labels. from(a)/to(b) cut it to the
// window from the newest position labelled a to the newest labelled b; by()
// modulators project the positions in turn (position i takes by() number
// i mod n), and a projection that yields nothing drops the traverser.
//
// map(traversal): the first result of the child for the traverser; no result
// drops it. The child runs once on a bulk-1 copy (once per unit of bulk only
// when it writes side effects), so a bulk keeps its meaning.
//
// Bulk, path and sack pass on unchanged. Run on the traversal's thread.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/path_window.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"

namespace knotwarden::traversal::step {

class PathStep final : public MapStep {
 public:
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  // Only a by() that finds nothing drops a traverser.
  bool may_drop() const override { return !bys_.empty(); }
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  ModulatorAnswer accept_from_to(FromToPayload payload, StepId modulator) override;
  PathRequirement path_requirement() const override { return PathRequirement::whole(); }
  std::optional<Error> validate() const override;
  // Without by() only a refused window fails (a path too long to copy is a limit).
  bool may_fail_on_elements() const override { return !bys_.empty() || validate().has_value(); }
  const ProjectionBys& bys() const { return bys_; }
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return bys_.mutable_children();
  }
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<PathStep>(*this); }
  // Walks the by() children; a child that reads paths gets a path of its own
  // for each entry it projects. Answers none: the step reads the whole path
  // anyway (path_requirement).
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;

 private:
  ProjectionBys bys_;
  PathWindow window_;
  bool by_needs_path_ = false;
};

class MapTraversalStep final : public MapStep {
 public:
  explicit MapTraversalStep(ChildTraversal child) : child_(std::move(child)) {}

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  bool may_fail_on_elements() const override { return false; }
  std::vector<const ChildTraversal*> child_traversals() const override { return {&child_}; }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return {&child_}; }
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<MapTraversalStep>(*this);
  }

 private:
  ChildTraversal child_;
};

}  // namespace knotwarden::traversal::step
