/*
 * Marks a plain v() or e() start as count-only and drops the count() entry behind it, so the start
 * yields the number itself.
 */
#include "knotwarden/traversal/optimizer/rules/count_pushdown.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {

bool count_pushdown(OptimizerPlan& plan) {
  const step::StartStep* start = plain_graph_start(plan.steps());
  if (start == nullptr || !start->property_filters().empty()) return false;
  // In v().has_label(x).count() entry 1 is the filter, so nothing changes until that filter has
  // been folded into the start.
  if (plan[1].family() != step::StepFamily::kCount) return false;
  if (step::PipelineEntry* s = plan.step_mut(0)) s->as<step::StartStep>()->set_count_only(true);
  plan.remove_step_into(1, 0);
  return true;
}

bool count_pushdown(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, count_pushdown);
}

}  // namespace knotwarden::traversal::optimizer
