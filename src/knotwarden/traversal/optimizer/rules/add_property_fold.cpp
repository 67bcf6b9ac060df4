#include "knotwarden/traversal/optimizer/rules/add_property_fold.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/shared/property_sink.hpp"

namespace knotwarden::traversal::optimizer {

namespace {

using step::PipelineEntry;
using step::StepFamily;

bool is_creator(const PipelineEntry& e) {
  const auto* m = e.as<step::MutationStep>();
  // property_sink() only hands out the receiver; asking changes nothing.
  return m != nullptr && const_cast<step::MutationStep*>(m)->property_sink() != nullptr;
}

bool fold_one(OptimizerPlan& plan) {
  bool changed = false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!is_creator(plan[i])) continue;
    std::size_t j = i + 1;
    while (j < plan.size()) {
      const PipelineEntry& e = plan[j];
      if (e.family() == StepFamily::kAs || e.is_modulator()) {
        ++j;
        continue;
      }
      const step::MutationStep* m = e.as<step::MutationStep>();
      if (m == nullptr || e.id() != step::StepId::kProperty) break;
      const auto simple = m->simple_property();
      if (!simple) break;
      value::ShortString key = *simple->first;
      value::Value v = value::clone_value(*simple->second);
      if (PipelineEntry* creator = plan.step_mut(i)) {
        creator->as<step::MutationStep>()->property_sink()->add_property(std::move(key), std::move(v));
      }
      plan.remove_step_into(j, i);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// Children are folded by the pass, which runs every rule on them first.
bool add_property_fold(OptimizerPlan& plan) { return fold_one(plan); }

bool add_property_fold(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, add_property_fold);
}

}  // namespace knotwarden::traversal::optimizer
