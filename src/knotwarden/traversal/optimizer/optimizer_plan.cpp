/*
 * Gives rewrite rules the operations that edit a pipeline while keeping a parallel record of where
 * each step came from. Every edit to the steps is mirrored at the same index in the provenance
 * entries, which are created on the first edit and absent when tracking is off. Bad indexes do not
 * throw: they record a fault, which the optimizer collects after its rules have run.
 */
#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace knotwarden::traversal::optimizer {

// Sort rank for reorder_filters(), lower first; an id not listed ranks 5, behind every listed one.
std::uint8_t filter_cost(step::StepId id) {
  using step::StepId;
  switch (id) {
    case StepId::kHasId:
      return 0;
    case StepId::kHasLabel:
      return 1;
    case StepId::kHasKey:
    case StepId::kHasNot:
    case StepId::kIsTypeOf:
    case StepId::kHasProperty:
      return 2;
    case StepId::kIs:
    case StepId::kHas:
    case StepId::kHasP:
    case StepId::kHasIdP:
    case StepId::kHasValue:
    case StepId::kHasKeyP:
    case StepId::kHasLabelP:
      return 3;
    case StepId::kOr:
    case StepId::kNot:
    case StepId::kAnd:
    case StepId::kFilter:
    case StepId::kWhereP:
    case StepId::kWhereT:
      return 4;
    default:
      return 5;
  }
}

using step::PipelineEntry;

namespace {

std::ptrdiff_t at(std::size_t i) { return static_cast<std::ptrdiff_t>(i); }

}  // namespace

// Runs one rule without provenance, treating the pipeline as top level. The plan is local, so a
// fault it records is dropped with it.
bool apply_to_pipeline(step::Pipeline& pipeline, bool (*rule)(OptimizerPlan&)) {
  OptimizerPlan plan(pipeline, false);
  plan.set_top_level(true);
  return rule(plan);
}

// The removed step's own position goes first, then those it had absorbed: target 2 taking in {3,
// further 4} ends with further {3, 4}.
void merge_origin(PlanOrigin::EntryOrigin& target, const PlanOrigin::EntryOrigin& removed) {
  target.further.push_back(removed.primary);
  target.further.insert(target.further.end(), removed.further.begin(), removed.further.end());
}

bool OptimizerPlan::check(bool ok, std::string_view what) {
  // The first fault is kept; later ones do not overwrite it.
  if (!ok && !fault_) fault_ = std::string(what);
  return ok;
}

// Numbers the entries by their current positions, so it must run before the first change to
// steps_. Called after an erase, it would miss the removed step and number its successors one too
// low.
PlanOrigin* OptimizerPlan::ensure_provenance() {
  if (!track_) return nullptr;
  if (provenance_ == nullptr) {
    provenance_ = std::make_unique<PlanOrigin>();
    provenance_->written_count = static_cast<std::uint32_t>(steps_.size());
    provenance_->entries.reserve(steps_.size());
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      provenance_->entries.push_back({static_cast<std::uint32_t>(i), {}});
    }
    provenance_->retired.reserve(2);
  }
  return provenance_.get();
}

void OptimizerPlan::note_former_name(std::size_t i) {
  PlanOrigin* p = ensure_provenance();
  if (p == nullptr || i >= p->entries.size()) return;
  const std::uint32_t pos = p->entries[i].primary;
  for (const PlanOrigin::Retired& r : p->retired) {
    // The text is saved once per written position, so a second edit cannot replace the original
    // form with a rewritten one.
    if (r.index == pos) return;
  }
  if (!check(i < steps_.size(), "note_former_name: index beyond the plan")) return;
  p->retired.push_back({pos, std::nullopt, step::step_entry_name(steps_[i])});
}

// Saves the step's text before handing out write access. Indexes shift on insert and removal, so
// fetch the pointer again after either.
PipelineEntry* OptimizerPlan::step_mut(std::size_t i) {
  if (!check(i < steps_.size(), "step_mut: index beyond the plan")) return nullptr;
  note_former_name(i);
  return &steps_[i];
}

void OptimizerPlan::remove_step_into(std::size_t i, std::size_t target) {
  PlanOrigin* p = ensure_provenance();
  if (!check(i < steps_.size(), "remove_step_into: index beyond the plan")) return;
  PipelineEntry removed = std::move(steps_[i]);
  steps_.erase(steps_.begin() + at(i));
  if (p == nullptr) return;
  if (!check(i < p->entries.size(), "remove_step_into: index beyond the origins")) return;
  const Origin origin = std::move(p->entries[i]);
  p->entries.erase(p->entries.begin() + at(i));
  // The whole entry is kept, so its text stays empty; note_former_name() does the reverse.
  p->retired.push_back({origin.primary, std::move(removed), {}});
  // The erase moves later steps down by one: removing 1 into target 3 merges at 2, while removing
  // 3 into target 1 merges at 1.
  const std::size_t shifted = i < target ? target - 1 : target;
  if (shifted < p->entries.size()) merge_origin(p->entries[shifted], origin);
}

// Detaches a step together with its origin, which the caller can pass to insert_steps() so that
// the replacements trace back to it. Without tracking, the origin is just the index i.
std::optional<std::pair<PipelineEntry, OptimizerPlan::Origin>> OptimizerPlan::take_step(
    std::size_t i) {
  if (!check(i < steps_.size(), "take_step: index beyond the plan")) return std::nullopt;
  note_former_name(i);
  PipelineEntry entry = std::move(steps_[i]);
  steps_.erase(steps_.begin() + at(i));
  Origin origin{static_cast<std::uint32_t>(i), {}};
  if (provenance_ != nullptr && i < provenance_->entries.size()) {
    origin = std::move(provenance_->entries[i]);
    provenance_->entries.erase(provenance_->entries.begin() + at(i));
  }
  return std::make_pair(std::move(entry), std::move(origin));
}

void OptimizerPlan::insert_steps(std::size_t i, std::vector<PipelineEntry> entries,
                                 const Origin& origin) {
  PlanOrigin* p = ensure_provenance();
  if (!check(i <= steps_.size(), "insert_steps: index beyond the plan")) return;
  const std::size_t n = entries.size();
  steps_.insert(steps_.begin() + at(i), std::make_move_iterator(entries.begin()),
                std::make_move_iterator(entries.end()));
  if (p == nullptr || n == 0) return;
  if (!check(i <= p->entries.size(), "insert_steps: index beyond the origins")) return;
  // All n new entries get a copy of the same origin, so one written step can stand behind several.
  p->entries.insert(p->entries.begin() + at(i), n, origin);
}

void OptimizerPlan::insert_step(std::size_t i, PipelineEntry entry) {
  PlanOrigin* p = ensure_provenance();
  if (!check(i <= steps_.size(), "insert_step: index beyond the plan")) return;
  steps_.insert(steps_.begin() + at(i), std::move(entry));
  if (p == nullptr) return;
  if (!check(i <= p->entries.size(), "insert_step: index beyond the origins")) return;
  // No written step lies behind this entry, so the marker takes the place of a position.
  p->entries.insert(p->entries.begin() + at(i), Origin{kInsertedStep, {}});
}

void OptimizerPlan::reorder_filters(std::size_t start, std::size_t end) {
  if (!check(start <= end && end <= steps_.size(), "reorder_filters: range beyond the plan")) return;
  std::vector<std::size_t> order(end - start);
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = start + k;
  auto key = [this](std::size_t i) -> unsigned {
    // A step outside the filter family gets the largest key and sorts behind all filters in the
    // range.
    return steps_[i].family() == step::StepFamily::kFilter ? filter_cost(steps_[i].id()) : ~0u;
  };
  // Stability keeps equal-cost filters in their existing order. With start 4 and costs 2, 0, 2,
  // order becomes 5, 4, 6. The keys are read from steps_, so sorting must finish before the
  // entries are moved out.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  PlanOrigin* p = ensure_provenance();
  if (p != nullptr && !check(end <= p->entries.size(), "reorder_filters: range beyond the origins")) {
    return;
  }
  // Everything is moved out first, since writing in place would overwrite entries still to be
  // placed.
  std::vector<PipelineEntry> detached(std::make_move_iterator(steps_.begin() + at(start)),
                                      std::make_move_iterator(steps_.begin() + at(end)));
  std::vector<Origin> origins;
  if (p != nullptr) {
    origins.assign(std::make_move_iterator(p->entries.begin() + at(start)),
                   std::make_move_iterator(p->entries.begin() + at(end)));
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    steps_[start + k] = std::move(detached[order[k] - start]);
    if (p != nullptr) p->entries[start + k] = std::move(origins[order[k] - start]);
  }
}

}  // namespace knotwarden::traversal::optimizer
