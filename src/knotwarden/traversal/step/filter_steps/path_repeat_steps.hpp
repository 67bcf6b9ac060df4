// simple_path() and cyclic_path(): filters over the traverser's recorded
// path. simple_path() keeps a traverser whose path holds no object twice,
// cyclic_path() one whose path holds some object at least twice; both drop a
// traverser when a by() projection finds nothing for a position. from()/to()
// cut the path to a window, by() modulators project the positions in turn.
// The test itself is value::is_simple_path; this file gives it the run's
// graph and the step's by() projections.
//
// Both read the whole path, so path analysis records it for them. Run on the
// traversal's thread.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/shared/path_window.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"

namespace knotwarden::traversal::step {

class PathRepeatStep final : public FilterStep {
 public:
  // Entry names "simple_path" and "cyclic_path".
  static constexpr std::string_view kSimpleName = "simple_path";
  static constexpr std::string_view kCyclicName = "cyclic_path";

  explicit PathRepeatStep(bool keep_simple) : keep_simple_(keep_simple) {}

  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  ModulatorAnswer accept_from_to(FromToPayload payload, StepId modulator) override;
  std::optional<Error> check_modulators() const override;
  PathRequirement path_requirement() const override { return PathRequirement::whole(); }
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return bys_.mutable_children();
  }
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<PathRepeatStep>(*this);
  }

 private:
  std::string_view name() const { return keep_simple_ ? kSimpleName : kCyclicName; }

  bool keep_simple_;
  ProjectionBys bys_;
  PathWindow window_;
};

}  // namespace knotwarden::traversal::step
