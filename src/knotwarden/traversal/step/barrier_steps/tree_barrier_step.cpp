/*
 * Folds the whole input into one nested map and emits it as a single traverser, even when the
 * input is empty. accept_by() and analyze_child_paths() come before process(), which reads the
 * projections and the path flag they leave behind.
 */
#include "knotwarden/traversal/step/barrier_steps/tree_barrier_step.hpp"

#include <utility>

#include "knotwarden/traversal/step/flatbarrier_steps/tree_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

void TreeStep::display(std::string& out) const {
  out += "tree()";
  bys_.display(out);
}

ModulatorAnswer TreeStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

PathRequirement TreeStep::analyze_child_paths(PathAnalysisState& state) {
  children_need_paths_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

Result<TraverserBatch> TreeStep::process(TraversalContext& ctx, TraverserBatch input) const {
  // Checked before any path is read, so a refused by() fails on an empty input too.
  if (std::optional<Error> e = bys_.refusal("tree")) return fail(std::move(*e));
  value::TraverserValueMap tree;
  KW_TRY(tree_collect(ctx, tree, input, bys_, children_need_paths_));
  TraverserBatch out;
  out.push_back(Traverser{value::TraverserValue::object(std::move(tree)), kNoPath, 1,
                          ctx.initial_sack});
  return out;
}

}  // namespace knotwarden::traversal::step
