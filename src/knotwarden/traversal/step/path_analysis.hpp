// Path analysis, the walks the steps take part in: after the optimizer and
// before the executor, decides for every pipeline entry (and, through the steps, every entry of every child
// traversal) how much of their path the traversers leaving it must carry:
// none, the labelled positions later steps read, or all of it. The walk runs
// backwards over the entries, asking each step what it reads itself
// (path_requirement) and what its children need (analyze_child_paths); it
// also collects declared labels (as() labels, side-effect keys) and labels
// selected by name, so that the driver's pass (plan/path_plan.hpp) can
// refuse a traversal selecting a label nothing declares before anything
// runs, and it reports the first deferred error (a modulator left without a
// step, a step's own stored problem).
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
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal {

namespace step {
struct ChildTraversal;
}  // namespace step

struct PlanOrigin;  // step/step_frame.hpp

// Shared by every walk of one pass (the pipeline and its children).
struct PathAnalysisState {
  std::vector<value::ShortString> declared_labels;
  // (label, name of the entry that selects it)
  std::vector<std::pair<value::ShortString, std::string>> label_uses;
  // The second pass only: every label the first pass saw declared.
  std::optional<LabelSet> known_labels;
  std::optional<Error> first_error;
  bool mutates = false;
  bool writes_side_effects = false;
  bool labels_requested = false;
  bool map_producing_step_seen = false;
  // A with_side_effect(..) written inside a child: the key it would have
  // declared on `g` is not known, and the run fails at that call first.
  bool side_effect_option_in_child_seen = false;
  bool analysis_disabled = false;
  // What the entries after the step being asked need; read by steps from
  // analyze_child_paths to pass on to children whose output continues.
  PathRequirement downstream;
  // The child traversal being walked (none at the top) and how the
  // optimizer rewrote it, for error frames.
  std::optional<std::uint64_t> walk_child_index;
  const PlanOrigin* walk_origin = nullptr;
};

struct PathAnalysis {
  std::vector<PathRequirement> per_entry;
  PathRequirement start;
};

PathAnalysis analyze_path_requirements(PathAnalysisState& state,
                                       std::span<step::PipelineEntry> entries,
                                       PathRequirement downstream);

// Walks a child, stores its per-entry list and its per_unit flag, and
// answers what it needs of the path it starts from.
PathRequirement analyze_child_traversal(PathAnalysisState& state,
                                              step::ChildTraversal& child,
                                              const PathRequirement& downstream);

// The union of the children's needs, each walked with `downstream`.
PathRequirement union_child_requirements(PathAnalysisState& state,
                                               std::span<step::ChildTraversal* const> children,
                                               const PathRequirement& downstream);

// A written step that writes the graph: a Mutation entry or drop().
bool entry_mutates(const step::PipelineEntry& entry);

// Whether the pipeline can write the graph: an entry that mutates, or one
// whose child traversals (a modulator's by/from/to children included) do.
// Needs no graph and no lock: the test a terminal makes before choosing the
// graph's write or read lock.
bool pipeline_mutates(std::span<const step::PipelineEntry> entries);

// Whether an entry of the pipeline, or of any child traversal inside it,
// passes `test` (walked with an explicit stack).
bool pipeline_has(std::span<const step::PipelineEntry> entries,
                  bool (*test)(const step::PipelineEntry&));

// Whether the entry by itself (children aside) writes the graph or a side
// effect.
bool entry_writes(const step::PipelineEntry& entry);

}  // namespace knotwarden::traversal
