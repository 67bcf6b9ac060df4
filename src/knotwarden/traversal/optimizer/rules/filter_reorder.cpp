#include "knotwarden/traversal/optimizer/rules/filter_reorder.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "knotwarden/traversal/optimizer/path_analysis.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

struct CostClass {
  std::uint8_t cost;
  std::string_view name;
};

constexpr std::array<CostClass, 17> kCosts = {{
    {0, "has_id"},
    {1, "has_label"},
    {2, "has_key"}, {2, "has_not"}, {2, "is_type_of"}, {2, "has_property"},
    {3, "is"}, {3, "has"}, {3, "has_p"}, {3, "has_id_p"}, {3, "has_value"}, {3, "has_key_p"},
    {3, "has_label_p"},
    {4, "or"}, {4, "not"}, {4, "and"}, {4, "filter"},
}};

// Its own effects, children aside.
bool writes_itself(const step::PipelineEntry& e) {
  if (entry_mutates(e) || e.family() == step::StepFamily::kSideEffect) return true;
  if (const auto* fb = e.as<step::FlatBarrierStep>()) return fb->side_effect_key().has_value();
  return false;
}

}  // namespace

std::uint8_t filter_cost(std::string_view name) {
  if (name == "where_p" || name == "where_t") return 4;
  for (const CostClass& c : kCosts) {
    if (c.name == name) return c.cost;
  }
  return 5;
}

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
      ordered = filter_cost(plan[k].name()) <= filter_cost(plan[k + 1].name());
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
