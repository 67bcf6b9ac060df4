// OptimizerPlan: what a rule rewrites. It lends a pipeline's entries to the
// rules of one pass and, when the run tracks provenance, remembers where
// every current entry came from (a PlanOrigin, step_frame.hpp): its position
// as the pass received it, the positions folded into it, and what rules
// removed or renamed. A failing step is then reported as the script wrote it.
//
// Rules read `steps()` freely but change it only through the operations
// below, which keep the origins parallel to the entries. An operation whose
// index precondition does not hold changes nothing and marks the plan
// faulty; the pass turns that into an internal error of the run, never an
// access out of range.
//
// One plan per pipeline per pass, on the run's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"

namespace knotwarden::traversal::optimizer {

// The origin of an entry a rule inserted.
inline constexpr std::uint32_t kInsertedStep = 0xFFFFFFFF;

// The cost class of a filter by its identity, 0 (has_id) to 5 (any other).
std::uint8_t filter_cost(step::StepId id);

class OptimizerPlan {
 public:
  using Origin = PlanOrigin::EntryOrigin;

  OptimizerPlan(step::Pipeline& steps, bool track_provenance)
      : steps_(steps), track_(track_provenance) {}

  const step::Pipeline& steps() const { return steps_; }
  std::size_t size() const { return steps_.size(); }
  const step::PipelineEntry& operator[](std::size_t i) const { return steps_[i]; }

  // The provenance, made on the first change when tracking is on.
  PlanOrigin* ensure_provenance();
  // Records the entry's name before a rule changes it in place (once per
  // compiled position).
  void note_former_name(std::size_t i);
  // The entry for an in-place change (its former name noted first), or
  // nullptr when i is out of range.
  step::PipelineEntry* step_mut(std::size_t i);
  // Removes entry i, folding its origin into the entry now at `target`
  // (as counted before the removal).
  void remove_step_into(std::size_t i, std::size_t target);
  // Removes entry i and hands it over with its origin.
  std::optional<std::pair<step::PipelineEntry, Origin>> take_step(std::size_t i);
  // Inserts the entries at i, each with a copy of `origin`.
  void insert_steps(std::size_t i, std::vector<step::PipelineEntry> entries, const Origin& origin);
  // Inserts one entry of no compiled position at i.
  void insert_step(std::size_t i, step::PipelineEntry entry);
  // Puts entries [start, end) in ascending filter cost, stably; every entry
  // keeps its origin.
  void reorder_filters(std::size_t start, std::size_t end);

  // The provenance (none when nothing changed or tracking is off).
  std::unique_ptr<PlanOrigin> take_provenance() { return std::move(provenance_); }
  // The first violated precondition, if any.
  const std::optional<std::string>& fault() const { return fault_; }
  // Whether the plan is the traversal's own pipeline, not a child's: what
  // follows its last entry is only the caller, which reads no path.
  bool top_level() const { return top_level_; }
  void set_top_level(bool on) { top_level_ = on; }

 private:
  bool check(bool ok, std::string_view what);

  step::Pipeline& steps_;
  bool track_;
  std::unique_ptr<PlanOrigin> provenance_;
  std::optional<std::string> fault_;
  bool top_level_ = false;
};

// Runs a rule over a bare pipeline, taken for a traversal's own: a plan
// that tracks nothing.
bool apply_to_pipeline(step::Pipeline& pipeline, bool (*rule)(OptimizerPlan&));

// Appends the removed origin's position, then its own merged positions.
void merge_origin(PlanOrigin::EntryOrigin& target, const PlanOrigin::EntryOrigin& removed);

}  // namespace knotwarden::traversal::optimizer
