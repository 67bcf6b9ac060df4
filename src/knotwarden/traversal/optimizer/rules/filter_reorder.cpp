#include "knotwarden/traversal/optimizer/rules/filter_reorder.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// Whether the entry always yields vertices or edges the graph holds: a start
// or a move. A start that answers a folded count yields a number instead.
bool yields_live_elements(const step::PipelineEntry& e) {
  using step::StepId;
  switch (e.id()) {
    case StepId::kV:
    case StepId::kE: {
      const auto* start = e.as<step::StartStep>();
      return start != nullptr && !start->count_only() && !start->group_count_by_label();
    }
    case StepId::kOut:
    case StepId::kIn:
    case StepId::kBoth:
    case StepId::kOutE:
    case StepId::kInE:
    case StepId::kBothE:
    case StepId::kOutV:
    case StepId::kInV:
    case StepId::kBothV:
    case StepId::kOtherV:
      return e.family() != step::StepFamily::kFilter;
    default:
      return false;
  }
}

}  // namespace

bool step_has_effects(const step::PipelineEntry& entry) {
  return pipeline_has({&entry, 1}, entry_writes);
}

bool filter_reorder(OptimizerPlan& plan) {
  if (plan.size() < 2) return false;
  // Two filters commute only when neither can fail: where one can fail and
  // the other drops, the order decides whether the run fails. A filter's
  // failures are known only on vertices and edges the graph holds, so a run
  // is sorted only right after a step that yields them, and only in a
  // pipeline that writes nothing to the graph (a write could remove an
  // element on its way to the run).
  bool any_filter = false;
  for (std::size_t i = 0; i < plan.size() && !any_filter; ++i) any_filter = plan[i].as<step::FilterStep>() != nullptr;
  if (!any_filter || pipeline_mutates(plan.steps())) return false;
  std::vector<bool> movable(plan.size());
  bool on_elements = false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto* filter = plan[i].as<step::FilterStep>();
    if (filter == nullptr) {
      on_elements = yields_live_elements(plan[i]);
      continue;
    }
    // A filter passes values on unchanged: those after it still see
    // elements, while it stays where it is when it can fail.
    movable[i] = on_elements && !filter->may_fail_on_elements() && !step_has_effects(plan[i]);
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
