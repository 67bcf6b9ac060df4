// Path analysis: after the optimizer and before the executor, decides for
// every pipeline entry (and, through the steps, every entry of every child
// traversal) how much of their path the traversers leaving it must carry:
// none, the labelled positions later steps read, or all of it. The walk runs
// backwards over the entries, asking each step what it reads itself
// (path_requirement) and what its children need (analyze_child_paths); it
// also collects declared labels (as() labels, side-effect keys) and labels
// selected by name, so that a traversal selecting a label nothing declares
// is refused before anything runs, and it reports the first deferred error
// (a modulator left without a step, a step's own stored problem).
//
// Children are marked per_unit when they write side effects or the graph:
// a bulked parent then runs them once per walker, so merged traversers never
// turn n writes into one.
//
// Runs on the traversal's thread; never fails itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal {

namespace step {
struct ChildTraversal;
}  // namespace step

struct PlanOrigin;  // step_frame.hpp

// Shared by every walk of one pass (the pipeline and its children).
struct PathAnalysisState {
  std::vector<value::ShortString> declared_labels;
  // (label, name of the entry that selects it)
  std::vector<std::pair<value::ShortString, std::string>> label_uses;
  // The second pass only: every label the first pass saw declared.
  std::optional<step::LabelSet> known_labels;
  std::optional<Error> first_error;
  bool mutates = false;
  bool writes_side_effects = false;
  bool labels_requested = false;
  bool map_producing_step_seen = false;
  bool analysis_disabled = false;
  // What the entries after the step being asked need; read by steps from
  // analyze_child_paths to pass on to children whose output continues.
  step::PathRequirement downstream;
  // The child traversal being walked (none at the top) and how the
  // optimizer rewrote it, for error frames.
  std::optional<std::uint64_t> walk_child_index;
  const PlanOrigin* walk_origin = nullptr;
};

struct PathAnalysis {
  std::vector<step::PathRequirement> per_entry;
  step::PathRequirement start;
};

PathAnalysis analyze_path_requirements(PathAnalysisState& state,
                                       std::span<step::PipelineEntry> entries,
                                       step::PathRequirement downstream);

// Walks a child, stores its per-entry list and its per_unit flag, and
// answers what it needs of the path it starts from.
step::PathRequirement analyze_child_traversal(PathAnalysisState& state,
                                              step::ChildTraversal& child,
                                              const step::PathRequirement& downstream);

// The union of the children's needs, each walked with `downstream`.
step::PathRequirement union_child_requirements(PathAnalysisState& state,
                                               std::span<step::ChildTraversal* const> children,
                                               const step::PathRequirement& downstream);

// A written step that writes the graph: a Mutation entry or drop().
bool entry_mutates(const step::PipelineEntry& entry);

struct PathPlan {
  std::vector<step::PathRequirement> per_entry;
  bool mutates = false;
};

// The driver's run: a first pass (declared labels start with the run's
// side-effect keys), its deferred error and the undeclared-label check
// ("Step label 'x' is never declared in this query", located at the step
// that selects it), then a second pass that drops labels nothing declares
// when some step asked for labels.
Result<PathPlan> run_path_analysis(step::Pipeline& pipeline,
                                   std::vector<value::ShortString> side_effect_keys,
                                   bool analysis_enabled, const PlanOrigin* origin = nullptr);

}  // namespace knotwarden::traversal
