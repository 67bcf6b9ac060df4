/*
 * Turns a traverser's history into a value for path(), and replaces a value by a child traversal's
 * first result for map(). PathStep collects the recorded entries from the arena, cuts them to the
 * window and then projects them, while MapTraversalStep hands the traverser to the child runner.
 * In both, map_next reports a drop as an empty optional, and map_one turns that into an error
 * through no_result.
 */
#include "knotwarden/traversal/step/map_steps/path_map_steps.hpp"

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/path_step.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;

Error no_result(const MapStep& step, std::string_view reason) {
  return error::make_error(
      error::TraverserError::QueryExecution{step.describe(), std::string(reason)});
}

}  // namespace

// ---- path() -------------------------------------------------------------------

PathRequirement PathStep::analyze_child_paths(PathAnalysisState& state) {
  by_needs_path_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

void PathStep::display(std::string& out) const {
  out += "path()";
  window_.display(out);
  bys_.display(out);
}

ModulatorAnswer PathStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

ModulatorAnswer PathStep::accept_from_to(FromToPayload payload, StepId modulator) {
  window_.accept(std::move(payload), modulator);
  return kTaken;
}

// Like a bad from()/to(), a refused by() is reported before the run as well,
// so a path() that nothing reaches fails too.
std::optional<Error> PathStep::validate() const {
  if (std::optional<Error> e = bys_.refusal("path")) return e;
  return window_.error("path");
}

Result<std::optional<Traverser>> PathStep::map_next(TraversalContext& ctx, Traverser t) const {
  // Checked again for each traverser, so a refused by() or window fails here even if nobody called
  // validate() before the run.
  if (std::optional<Error> e = validate()) return fail(std::move(*e));
  // Comes before the collection so that a path over the limit is refused before its entries are
  // copied.
  KW_TRY(check_path_copy(ctx, t.path));
  std::vector<value::TraverserPathStep> steps = value::collect_traverser_path(ctx.path_arena, t.path);
  // The window is cut before projection, so modulators count from its first position: if four
  // positions are cut to the last two, the third takes by() number 0.
  if (!window_.empty()) KW_TRY(value::apply_path_window(window_.from_view(), window_.to_view(), steps));
  for (std::size_t i = 0; !bys_.empty() && i < steps.size(); ++i) {
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> v,
                        project_selected(ctx, std::move(steps[i].value), bys_.cycled(i),
                                         by_needs_path_, t.bulk));
    // One position without a result drops the whole traverser, including the positions already
    // projected.
    if (!v) return std::optional<Traverser>();
    // Only the value is replaced; the labels of the position stay.
    steps[i].value = std::move(*v);
  }
  t.value = TraverserValue::path(value::TraverserPath{std::move(steps)});
  return std::optional<Traverser>(std::move(t));
}

Result<Traverser> PathStep::map_one(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (!out) return fail(no_result(*this, "path() dropped a traverser whose by() found nothing"));
  return std::move(*out);
}

// ---- map() --------------------------------------------------------------------

void MapTraversalStep::display(std::string& out) const {
  out += "map(";
  write_child_traversal(out, child_.steps);
  out += ')';
}

Result<std::optional<Traverser>> MapTraversalStep::map_next(TraversalContext& ctx,
                                                           Traverser t) const {
  // The child gets t while it is still intact. Only the value of the first result is taken over
  // below, so t keeps its own bulk, path and sack, and whatever the child did to its path is left
  // behind.
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, child_, t));
  if (!first) return std::optional<Traverser>();
  t.value = std::move(first->value);
  return std::optional<Traverser>(std::move(t));
}

Result<Traverser> MapTraversalStep::map_one(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (!out) return fail(no_result(*this, "map() found no result for a traverser"));
  return std::move(*out);
}

}  // namespace knotwarden::traversal::step
