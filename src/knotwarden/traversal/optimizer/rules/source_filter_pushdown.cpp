#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"
#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// Offers the filter to the start step; answers whether the start took it.
// Ids narrow the start's own list (or become it, repetitions dropped); a
// second label list is not merged into the first.
bool fold(step::StartStep& start, const step::PipelineEntry& entry) {
  const step::FilterStep& filter = *entry.as<step::FilterStep>();
  if (entry.id() == step::StepId::kHasId) {
    const std::optional<std::vector<value::ShortString>> ids = filter.filter_ids();
    if (!ids) return false;
    fold_ids_into_start(start, *ids);
    return true;
  }
  if (entry.id() == step::StepId::kHasLabel) {
    const std::optional<std::vector<value::ShortString>> labels = filter.filter_labels();
    if (!labels || start.labels()) return false;
    start.set_labels(narrowed_names(std::nullopt, *labels, true));
    return true;
  }
  std::optional<std::pair<value::ShortString, value::Value>> pair = filter.filter_property_value();
  if (!pair) return false;
  return start.push_property_filter(step::PropertyFilter{std::move(pair->second),
                                                         std::move(pair->first)});
}

}  // namespace

const step::StartStep* plain_graph_start(const step::Pipeline& pipeline) {
  if (pipeline.size() < 2) return nullptr;
  const step::StepId id = pipeline.front().id();
  if (id != step::StepId::kV && id != step::StepId::kE) return nullptr;
  const step::StartStep* start = pipeline.front().as<step::StartStep>();
  // A start that already counts or groups per label emits a number or a
  // map, which the entries after it test: folding one into it would change
  // what it counts. (A compiled traversal that runs again is optimized
  // again, folded count and all.)
  if (start == nullptr || start->count_only() || start->group_count_by_label()) return nullptr;
  return start;
}

bool source_filter_pushdown(OptimizerPlan& plan) {
  const step::StartStep* start = plain_graph_start(plan.steps());
  if (start == nullptr || plan[1].family() != step::StepFamily::kFilter) return false;
  // Folded into a copy first: the plan changes only when a filter moves.
  std::unique_ptr<step::StartStep> widened = start->clone();
  std::size_t folded = 0;
  while (1 + folded < plan.size() && plan[1 + folded].family() == step::StepFamily::kFilter) {
    if (!fold(*widened, plan[1 + folded])) break;
    ++folded;
  }
  if (folded == 0) return false;
  if (step::PipelineEntry* s = plan.step_mut(0)) s->replace_step(std::move(widened));
  for (std::size_t k = 0; k < folded; ++k) plan.remove_step_into(1, 0);
  return true;
}

bool source_filter_pushdown(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, source_filter_pushdown);
}

}  // namespace knotwarden::traversal::optimizer
