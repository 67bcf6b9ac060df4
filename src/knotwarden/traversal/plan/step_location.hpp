// Finding the step an error belongs to when the error arose outside it: an
// access check that refused a step before anything ran, a label that no step
// declares, or a result the terminal could not resolve. The error is wrapped
// in one StepFailed per level of child nesting, outermost first, so that its
// message names the step as the script wrote it.
//
// The search walks the pipeline depth first on an explicit stack (an entry
// before its child traversals, a child's entries before the parent's next
// entry), so nesting depth costs heap, never native stack. Children must be
// numbered first (number_child_traversals) for their positions to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal {

struct PlanOrigin;  // step/step_frame.hpp

// Answers true for the entry the error belongs to; called at most once per
// entry visited.
using StepTest = std::function<bool(const step::PipelineEntry&)>;

// One level of a found position: the pipeline, the entry's index in it, the
// pipeline's child position (none at the top) and its plan origin.
struct EntryLevel {
  std::span<const step::PipelineEntry> entries;
  std::size_t index = 0;
  std::optional<std::uint64_t> child_index;
  const PlanOrigin* origin = nullptr;
};

// The levels from the top pipeline down to the first entry, depth first,
// that `test` accepts; empty when none does.
std::vector<EntryLevel> find_step_location(std::span<const step::PipelineEntry> steps,
                                           const PlanOrigin* origin, const StepTest& test);

// The error wrapped in a StepFailed per level of the found step (a modulator
// is described as the step it modulates), or unchanged when none is found.
Error attach_step_location(std::span<const step::PipelineEntry> steps, const PlanOrigin* origin,
                           Error error, const StepTest& test);

// The test for errors a step kept from its construction: true for the entry
// whose deferred error displays exactly as `message`.
StepTest deferred_error_matches(std::string message);

// For a value the terminal could not resolve: the error named at the last
// non-modulator step of the top-level pipeline, respelled for the with-map's
// render.spelling. A StepFailed, or a pipeline without such a step, gives the
// error unchanged.
Error attach_last_step_location(std::span<const step::PipelineEntry> pipeline, const PlanOrigin* origin,
                                const value::PropertyMap& with_options, Error error);

}  // namespace knotwarden::traversal
