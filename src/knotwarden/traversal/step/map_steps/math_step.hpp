// math(expression): evaluates an arithmetic expression per traverser and
// replaces its value by the result, always a 64-bit float (-0 as +0). The
// expression is compiled once, when the step is built (its depth bounded by
// the parser); a text that does not compile travels in the step and fails
// every traverser that reaches it. Variables bind to "_" (the traverser's
// value), a key of the traverser's own map, a side effect or the newest path
// position of that label, in that order; the by() modulators serve the
// variables in turn, and one that finds nothing drops the traverser.
//
// One-to-one; bulk, path and sack pass on. Immutable once its modulators are
// attached; owned by its PipelineEntry; run on the traversal's thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/value/math_expr/math_program.hpp"
#include "knotwarden/value/math_expr/math_syntax_error.hpp"

namespace knotwarden::traversal::step {

class MathStep final : public MapStep {
 public:
  explicit MathStep(std::string expression);

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  // Only a by() that finds nothing drops a traverser.
  bool may_drop() const override { return !bys_.empty(); }
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  // A text that did not compile (a refused by() ahead of it, when there is
  // one); a refused by() alone waits for a traverser.
  std::optional<Error> validate() const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return bys_.mutable_children(); }
  // The variable names other than "_" may be path labels.
  PathRequirement path_requirement() const override;
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<MathStep>(*this); }

 private:
  std::string expression_;
  std::expected<value::MathProgram, value::MathSyntaxError> program_;
  ProjectionBys bys_;
  bool by_needs_path_ = false;
};

}  // namespace knotwarden::traversal::step
