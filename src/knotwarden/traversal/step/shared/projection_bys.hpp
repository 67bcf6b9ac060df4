// What the projecting map steps (project, select, path, value_map, ...)
// share about their by() modulators: the refusal rule of a by() that applies
// to a value, and applying one by() to a selected value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
struct PathAnalysisState;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

struct ChildTraversal;

// The child traversals among by() projections, in order.
std::vector<const ChildTraversal*> traversal_children(const std::vector<ByProjection>& bys);
std::vector<ChildTraversal*> traversal_children(std::vector<ByProjection>& bys);

// The by() list of a projecting step: every offered by() is kept (for the
// script form), the first one the step cannot use is remembered and
// reported when a traverser reaches the step.
class ProjectionBys {
 public:
  // Keeps `by`; records a refusal for a vertex-label list, a Column, an
  // order or By.Count (the first refusal only).
  void accept(ByProjection by);

  const std::vector<ByProjection>& list() const { return bys_; }
  bool empty() const { return bys_.empty(); }
  std::size_t size() const { return bys_.size(); }
  // The by() that slot i uses: they are reused in turn.
  const ByProjection* cycled(std::size_t i) const {
    return bys_.empty() ? nullptr : &bys_[i % bys_.size()];
  }
  const ByProjection* last() const { return bys_.empty() ? nullptr : &bys_.back(); }
  // InvalidModulator naming `step`, when a refusal was recorded. When it is
  // raised is the step's: a map step raises it for each traverser that
  // reaches it, and only path() (through validate()) also before the run; a
  // barrier, which runs on every batch, raises it even when none arrives.
  std::optional<Error> refusal(std::string_view step) const {
    return by_modulator_error(refused_, step);
  }
  // Whether each by() reads what a live vertex or edge always answers (a
  // property or its absence, the label, the id, the element itself) or is
  // a traversal, whose steps are judged apart; none is refused.
  bool reads_elements(std::string_view step) const;
  // ".by(...)" for each kept by(), in order.
  void display(std::string& out) const;
  std::vector<const ChildTraversal*> children() const { return traversal_children(bys_); }
  std::vector<ChildTraversal*> mutable_children() { return traversal_children(bys_); }
  // Walks the traversal by()s for path analysis, each with nothing needed
  // after it; true when one of them reads paths (the step then hands each
  // value it projects a path of its own).
  bool analyze_child_paths(PathAnalysisState& state);

 private:
  std::vector<ByProjection> bys_;
  std::uint64_t count_ = 0;
  ModulatorProblem refused_;
};

// The one-off traverser a by() projects a value through: `bulk` (that of
// the traverser the value was selected for, so that a child writing side
// effects runs once per walker), no path, the run's starting sack; with
// `needs_path` a traversal by() sees the value as a one-entry path.
Result<Traverser> projection_traverser(TraversalContext& ctx, value::TraverserValue v,
                                       const ByProjection& by, bool needs_path,
                                       std::uint64_t bulk = 1);

// Applies `by` (none: the value stays) to a value selected for a traverser:
// the projection runs on a one-off traverser of that value (the traverser's
// `bulk`, no path, the run's starting sack); with `needs_path` a child traversal first sees
// the value as a one-entry path. A property key that finds nothing on a value
// that carries no properties fails with PropertyNotFound; any other empty
// projection gives none.
Result<std::optional<value::TraverserValue>> project_selected(TraversalContext& ctx,
                                                              value::TraverserValue v,
                                                              const ByProjection* by,
                                                              bool needs_path,
                                                              std::uint64_t bulk = 1);

}  // namespace knotwarden::traversal::step
