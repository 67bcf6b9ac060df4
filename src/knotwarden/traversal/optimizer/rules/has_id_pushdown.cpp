/*
 * Walks the filters behind a plain v() or e() start, moves each has_id list into the start and
 * drops that filter's entry. narrowed_names also narrows edge labels for barrier_pushdown, so a
 * change to its order or its handling of repeats reaches both rules.
 */
#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"

#include <string>
#include <unordered_set>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {

std::vector<value::ShortString> narrowed_names(
    const std::optional<std::vector<value::ShortString>>& current,
    const std::vector<value::ShortString>& filter, bool dedup_first) {
  std::vector<value::ShortString> out;
  // No list and an empty list differ: without one the filter's names are taken, while an empty one
  // stays empty.
  if (!current) {
    if (!dedup_first) return filter;
    // Holds views into `filter`, which stays put, and not into `out`, whose elements move as it
    // grows.
    std::unordered_set<std::string_view> seen;
    for (const value::ShortString& n : filter) {
      if (seen.insert(n.view()).second) out.push_back(n);
    }
    return out;
  }
  std::unordered_set<std::string_view> in_filter;
  for (const value::ShortString& n : filter) in_filter.insert(n.view());
  for (const value::ShortString& n : *current) {
    if (in_filter.contains(n.view())) out.push_back(n);
  }
  return out;
}

void fold_ids_into_start(step::StartStep& start, const std::vector<value::ShortString>& ids) {
  // Has to come before set_ids(), which gives the start a list and so hides that it had none.
  if (!start.ids()) start.mutable_start_state().ids_in_table_order = true;
  start.set_ids(narrowed_names(start.ids(), ids, true));
}

bool has_id_pushdown(OptimizerPlan& plan) {
  const step::StartStep* start = plain_graph_start(plan.steps());
  if (start == nullptr) return false;
  bool changed = false;
  std::size_t i = 1;
  while (i < plan.size() && plan[i].family() == step::StepFamily::kFilter) {
    if (plan[i].id() == step::StepId::kHasLabel) {
      ++i;
      continue;
    }
    // Another kind of filter ends the walk, even with a has_id behind it.
    if (plan[i].id() != step::StepId::kHasId) break;
    const std::optional<std::vector<value::ShortString>> ids =
        plan[i].as<step::FilterStep>()->filter_ids();
    if (!ids) break;
    if (step::PipelineEntry* s = plan.step_mut(0)) fold_ids_into_start(*s->as<step::StartStep>(), *ids);
    // `i` stays, as the next entry moves into its place.
    plan.remove_step_into(i, 0);
    changed = true;
  }
  return changed;
}

bool has_id_pushdown(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, has_id_pushdown);
}

}  // namespace knotwarden::traversal::optimizer
