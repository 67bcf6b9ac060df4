#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// Steps whose outputs are vertices; the edge steps (out_e, ...) are not.
constexpr std::array<step::StepId, 7> kVertexNavigation = {
    step::StepId::kIn,   step::StepId::kOut,   step::StepId::kBoth,  step::StepId::kInV,
    step::StepId::kOutV, step::StepId::kBothV, step::StepId::kOtherV};

bool arrives_at_vertices(step::StepId id) {
  return std::find(kVertexNavigation.begin(), kVertexNavigation.end(), id) !=
         kVertexNavigation.end();
}

}  // namespace

bool lazy_barrier(OptimizerPlan& plan) {
  bool changed = false;
  std::optional<std::size_t> candidate;
  std::size_t i = 0;
  while (i < plan.size()) {
    const step::PipelineEntry& e = plan[i];
    if (e.is_modulator()) {
      ++i;
      continue;
    }
    const auto* nav = e.as<step::FlatMapStep>();
    if (nav == nullptr || !nav->is_navigation()) {
      candidate.reset();
      ++i;
      continue;
    }
    if (!candidate || !arrives_at_vertices(plan[*candidate].id())) {
      candidate = i;
      ++i;
      continue;
    }
    auto barrier = std::make_unique<step::LazyBarrierStep>(nav->clone());
    plan.insert_step(i, step::PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kBarrier,
                                                                         std::move(barrier)));
    candidate = i + 1;
    changed = true;
    i += 2;
  }
  return changed;
}

bool lazy_barrier(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, lazy_barrier);
}

}  // namespace knotwarden::traversal::optimizer
