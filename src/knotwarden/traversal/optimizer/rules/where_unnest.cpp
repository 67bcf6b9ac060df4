/*
 * Replaces each eligible where() in a plan by the filters of its child traversal, in a single pass
 * from left to right. A check decides from the entry alone whether it qualifies; the pass then
 * takes the step out, splits it into its parts and inserts these at the same index. The pipeline
 * overload runs the same pass through apply_to_pipeline.
 */
#include "knotwarden/traversal/optimizer/rules/where_unnest.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// Membership is by step id, so a filter with an id outside this list keeps its where() whole, even
// among listed ones.
constexpr std::array<step::StepId, 10> kUnnestable = {
    step::StepId::kIs,         step::StepId::kHas,      step::StepId::kHasP,
    step::StepId::kHasId,      step::StepId::kHasNot,   step::StepId::kHasKey,
    step::StepId::kHasLabel,   step::StepId::kHasValue, step::StepId::kIsTypeOf,
    step::StepId::kHasProperty};

bool unnestable(const step::PipelineEntry& where) {
  const auto* f = where.as<step::FilterStep>();
  if (f == nullptr || where.id() != step::StepId::kWhereT || f->where_traversal() == nullptr)
    return false;
  if (f->where_has_keys()) return false;
  const std::vector<const step::ChildTraversal*> children = where.step().child_traversals();
  if (children.size() != 1 || children[0] == nullptr) return false;
  // An empty child passes this check too, as all_of holds for an empty range.
  return std::all_of(
      children[0]->steps.begin(), children[0]->steps.end(), [](const step::PipelineEntry& e) {
        return e.family() == step::StepFamily::kFilter &&
               std::find(kUnnestable.begin(), kUnnestable.end(), e.id()) != kUnnestable.end();
      });
}

}  // namespace

bool where_unnest(OptimizerPlan& plan) {
  bool changed = false;
  std::size_t i = 0;
  while (i < plan.size()) {
    if (!unnestable(plan[i])) {
      ++i;
      continue;
    }
    // The unnested filters each inherit the where()'s origin.
    std::optional<std::pair<step::PipelineEntry, OptimizerPlan::Origin>> taken = plan.take_step(i);
    if (!taken) break;
    std::optional<step::Pipeline> parts =
        std::move(*taken->first.as<step::FilterStep>()).into_where_parts();
    const std::size_t t = parts ? parts->size() : 0;
    if (parts) plan.insert_steps(i, std::move(*parts), taken->second);
    changed = true;
    // Steps over what was inserted: a where() at index 2 with two parts resumes at 4. With no
    // parts the index stays, since the next entry has moved into this place.
    i += t;
  }
  return changed;
}

bool where_unnest(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, where_unnest);
}

}  // namespace knotwarden::traversal::optimizer
