#include "knotwarden/traversal/optimizer/rules/add_property_fold.hpp"

#include <vector>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/property_sink.hpp"

namespace knotwarden::traversal::optimizer {

namespace {

using step::PipelineEntry;
using step::StepFamily;

bool fold_one(step::Pipeline& pipeline) {
  bool changed = false;
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    step::MutationStep* creator = pipeline[i].as<step::MutationStep>();
    if (creator == nullptr) continue;
    step::PropertySink* sink = creator->property_sink();
    if (sink == nullptr) continue;
    std::size_t j = i + 1;
    while (j < pipeline.size()) {
      const PipelineEntry& e = pipeline[j];
      if (e.family() == StepFamily::kAs || e.is_modulator()) {
        ++j;
        continue;
      }
      const step::MutationStep* m = e.as<step::MutationStep>();
      if (m == nullptr || e.name() != "property") break;
      const auto simple = m->simple_property();
      if (!simple) break;
      sink->add_property(*simple->first, value::clone_value(*simple->second));
      pipeline.erase(pipeline.begin() + static_cast<std::ptrdiff_t>(j));
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool add_property_fold(step::Pipeline& pipeline) {
  bool changed = false;
  std::vector<step::Pipeline*> stack{&pipeline};
  while (!stack.empty()) {
    step::Pipeline* p = stack.back();
    stack.pop_back();
    changed = fold_one(*p) || changed;
    for (PipelineEntry& e : *p) {
      for (step::ChildTraversal* c : e.step().mutable_child_traversals()) {
        if (c != nullptr) stack.push_back(&c->steps);
      }
    }
  }
  return changed;
}

}  // namespace knotwarden::traversal::optimizer
