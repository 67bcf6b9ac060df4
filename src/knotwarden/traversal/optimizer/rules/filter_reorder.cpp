#include "knotwarden/traversal/optimizer/rules/filter_reorder.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// Its own effects, children aside.
bool writes_itself(const step::PipelineEntry& e) {
  if (entry_mutates(e) || e.family() == step::StepFamily::kSideEffect) return true;
  if (const auto* fb = e.as<step::FlatBarrierStep>()) return fb->side_effect_key().has_value();
  return false;
}

}  // namespace

bool step_has_effects(const step::PipelineEntry& entry) {
  std::vector<const step::PipelineEntry*> pending{&entry};
  while (!pending.empty()) {
    const step::PipelineEntry* e = pending.back();
    pending.pop_back();
    if (writes_itself(*e)) return true;
    for (const step::ChildTraversal* c : e->step().child_traversals()) {
      if (c == nullptr) continue;
      for (const step::PipelineEntry& inner : c->steps) pending.push_back(&inner);
    }
  }
  return false;
}

bool filter_reorder(OptimizerPlan& plan) {
  if (plan.size() < 2) return false;
  std::vector<bool> movable(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    movable[i] = plan[i].family() == step::StepFamily::kFilter && !step_has_effects(plan[i]);
  }
  bool changed = false;
  std::size_t j = 0;
  while (j < plan.size()) {
    if (!movable[j]) {
      ++j;
      continue;
    }
    std::size_t end = j;
    while (end < plan.size() && movable[end]) ++end;
    bool ordered = true;
    for (std::size_t k = j; k + 1 < end && ordered; ++k) {
      ordered = filter_cost(plan[k].id()) <= filter_cost(plan[k + 1].id());
    }
    if (!ordered) {
      plan.reorder_filters(j, end);
      changed = true;
    }
    j = end;
  }
  return changed;
}

bool filter_reorder(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, filter_reorder);
}

}  // namespace knotwarden::traversal::optimizer
