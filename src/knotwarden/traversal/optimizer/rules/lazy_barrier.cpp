#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/values_step.hpp"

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

// Steps that handle each traverser by itself, with no side effect, no child
// traversal and no regard for the order of the others: given the merged
// stream they yield what they yield for the plain one, merged.
constexpr step::StepId kPerTraverser[] = {
    step::StepId::kOut,       step::StepId::kIn,        step::StepId::kBoth,
    step::StepId::kOutE,      step::StepId::kInE,       step::StepId::kBothE,
    step::StepId::kOutV,      step::StepId::kInV,       step::StepId::kBothV,
    step::StepId::kOtherV,    step::StepId::kValues,    step::StepId::kProperties,
    step::StepId::kUnfold,    step::StepId::kIdentity,  step::StepId::kLabel,
    step::StepId::kId,        step::StepId::kKey,       step::StepId::kValue,
    step::StepId::kConstant,  step::StepId::kValueMap,  step::StepId::kElementMap,
    step::StepId::kHasId,     step::StepId::kHasLabel,  step::StepId::kHasKey,
    step::StepId::kHasNot,    step::StepId::kHasProperty, step::StepId::kIs,
    step::StepId::kHas,       step::StepId::kHasValue,  step::StepId::kAs,
    step::StepId::kHasP,      step::StepId::kHasIdP,    step::StepId::kHasKeyP,
    step::StepId::kHasLabelP, step::StepId::kSelect};

bool handles_each_alone(const step::PipelineEntry& e) {
  if (e.id() == step::StepId::kBarrier) {
    // Another lazy barrier (this rule's, on a second pass) only merges too.
    const auto* b = e.as<step::FlatBarrierStep>();
    return b != nullptr && dynamic_cast<const step::LazyBarrierStep*>(b) != nullptr;
  }
  return std::find(std::begin(kPerTraverser), std::end(kPerTraverser), e.id()) != std::end(kPerTraverser);
}

// Steps after which the merged stream and the plain one are the same: a
// count sees only how many there are; a barrier(), a dedup() and a
// group_count() see
// the values in the order they first appear, and merging equal traversers
// into the first of them changes neither that order nor how many of each
// there are.
bool forgets_the_order(const step::PipelineEntry& e) {
  switch (e.id()) {
    // barrier() merges as this barrier does: what it hands on is the same
    // whether or not its input was merged before.
    case step::StepId::kBarrier: {
      const auto* b = e.as<step::FlatBarrierStep>();
      return b != nullptr && dynamic_cast<const step::MergeBarrierStep*>(b) != nullptr;
    }
    case step::StepId::kCount: return e.family() == step::StepFamily::kCount;
    case step::StepId::kDedup: return e.family() == step::StepFamily::kFlatBarrier;
    case step::StepId::kGroupCount: return e.family() == step::StepFamily::kBarrier;
    // The reducers weigh each value by its bulk: merged walkers give the
    // same extremes, and the same sums and means but for the rounding of
    // floats (a value times its bulk, added in first-touch order).
    case step::StepId::kMin:
    case step::StepId::kMax:
    case step::StepId::kSum:
    case step::StepId::kMean: return e.family() == step::StepFamily::kBarrier;
    default: return false;
  }
}

// A filter that tests each traverser alone, with no child traversal: what
// passes it is what reached it, so walkers a move made stay walkers that
// merging may gather.
bool keeps_the_walkers(const step::PipelineEntry& e) {
  return e.family() == step::StepFamily::kFilter && e.step().child_traversals().empty() && handles_each_alone(e);
}

// Whether merging the traversers that reach entry `from` leaves the run's
// answer as it is. Merging gathers equal traversers at the first of them,
// so whatever lists, folds, limits or numbers the stream after it would see
// another order than the plan as written gives: the barrier goes in only
// where a step that forgets the order follows, with nothing but steps that
// handle each traverser alone between.
bool merging_is_unseen(const OptimizerPlan& plan, std::size_t from) {
  for (std::size_t i = from; i < plan.size(); ++i) {
    const step::PipelineEntry& e = plan[i];
    if (e.is_modulator()) continue;
    if (!e.step().child_traversals().empty()) return false;
    if (forgets_the_order(e)) return true;
    if (!handles_each_alone(e)) return false;
  }
  return false;
}

}  // namespace

bool order_is_unseen_from(const OptimizerPlan& plan, std::size_t from) {
  for (std::size_t i = from; i < plan.size(); ++i) {
    const step::PipelineEntry& e = plan[i];
    if (e.is_modulator()) continue;
    if (!e.step().child_traversals().empty()) return false;
    if (e.family() == step::StepFamily::kCount) return true;
    if (e.family() == step::StepFamily::kBarrier) {
      const step::StepId id = e.id();
      return id == step::StepId::kMin || id == step::StepId::kMax || id == step::StepId::kSum ||
             id == step::StepId::kMean;
    }
    if (!handles_each_alone(e)) return false;
  }
  return false;
}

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
    // group_count() after moves reads each walker's vertex alone (by a key,
    // or the vertex itself): merged walkers are read once and counted by
    // their bulk. The barrier in front of it holds a values() read, the
    // work per walker that merging spares.
    if (e.id() == step::StepId::kGroupCount && e.family() == step::StepFamily::kBarrier && candidate &&
        arrives_at_vertices(plan[*candidate].id()) && merging_is_unseen(plan, i)) {
      auto barrier =
          std::make_unique<step::LazyBarrierStep>(step::make_property_read_step(step::PropertyRead::kValues, {}));
      plan.insert_step(i, step::PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kBarrier,
                                                                           std::move(barrier)));
      candidate.reset();
      changed = true;
      i += 2;
      continue;
    }
    const auto* nav = e.as<step::FlatMapStep>();
    // values() after moves reads each walker's vertex alone: merged walkers
    // read it once.
    const bool reads_values = nav != nullptr && e.id() == step::StepId::kValues;
    if (nav == nullptr || (!nav->is_navigation() && !reads_values)) {
      // A filter keeps the walkers a move made, as they are: the next move
      // still reads vertices that may repeat, so the pair holds across it.
      if (!keeps_the_walkers(e)) candidate.reset();
      ++i;
      continue;
    }
    if (!candidate || !arrives_at_vertices(plan[*candidate].id()) || !merging_is_unseen(plan, i)) {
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
