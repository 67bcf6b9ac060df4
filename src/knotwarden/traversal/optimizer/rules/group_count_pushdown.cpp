#include "knotwarden/traversal/optimizer/rules/group_count_pushdown.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// The grouping barrier's group_hint() for a map that counts per label.
constexpr std::uint8_t kCountsPerLabelHint = 1;

}  // namespace

bool group_count_pushdown(OptimizerPlan& plan) {
  const step::StartStep* start = plain_graph_start(plan.steps());
  if (start == nullptr || !start->property_filters().empty()) return false;
  const auto* grouping = plan[1].as<step::BarrierStep>();
  if (grouping == nullptr || grouping->group_hint() != kCountsPerLabelHint) return false;
  if (step::PipelineEntry* s = plan.step_mut(0)) {
    s->as<step::StartStep>()->set_group_count_by_label(true);
  }
  // The grouping step and the by() entries that belonged to it.
  std::size_t end = 2;
  while (end < plan.size() && plan[end].is_modulator()) ++end;
  for (std::size_t k = 1; k < end; ++k) plan.remove_step_into(1, 0);
  return true;
}

bool group_count_pushdown(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, group_count_pushdown);
}

}  // namespace knotwarden::traversal::optimizer
