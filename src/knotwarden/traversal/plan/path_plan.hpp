// The driver's path-analysis pass over a whole plan: both walks of the step
// framework's path analysis (step/path_analysis.hpp), the check that every
// label a step selects is declared somewhere, and the verdicts the executor
// records paths by. Runs on the traversal's thread before anything runs.
#pragma once

#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal {

struct PlanOrigin;  // step/step_frame.hpp

struct PathPlan {
  std::vector<PathRequirement> per_entry;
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
