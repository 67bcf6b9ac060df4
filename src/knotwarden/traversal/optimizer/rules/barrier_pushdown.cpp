#include "knotwarden/traversal/optimizer/rules/barrier_pushdown.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

bool is_edge_step(const step::PipelineEntry& e) {
  const step::StepId id = e.id();
  return e.family() == step::StepFamily::kFlatMap &&
         (id == step::StepId::kOutE || id == step::StepId::kInE || id == step::StepId::kBothE);
}

// The labels of a has_label with a list, or none.
std::optional<std::vector<value::ShortString>> label_filter(const step::PipelineEntry& e) {
  if (e.family() != step::StepFamily::kFilter || e.id() != step::StepId::kHasLabel)
    return std::nullopt;
  return e.as<step::FilterStep>()->filter_labels();
}

}  // namespace

bool barrier_pushdown(OptimizerPlan& plan) {
  if (plan.size() < 2) return false;
  bool changed = false;
  for (std::size_t c = 0; c < plan.size(); ++c) {
    if (!is_edge_step(plan[c])) continue;
    while (c + 1 < plan.size()) {
      std::optional<std::vector<value::ShortString>> labels = label_filter(plan[c + 1]);
      if (!labels) break;
      if (step::PipelineEntry* s = plan.step_mut(c)) {
        auto* edge = s->as<step::FlatMapStep>();
        edge->set_edge_labels(narrowed_names(edge->edge_labels(), *labels, false));
      }
      plan.remove_step_into(c + 1, c);
      changed = true;
    }
  }
  return changed;
}

bool barrier_pushdown(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, barrier_pushdown);
}

}  // namespace knotwarden::traversal::optimizer
