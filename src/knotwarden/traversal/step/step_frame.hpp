// Naming a failing step: the StepFrame a StepFailed error carries (the steps
// of the failing pipeline as they ran, and, when the optimizer rewrote the
// plan, the steps as the script wrote them), built on the failure path only,
// and the StepFailed wrappers the executor, path analysis and the plan passes
// name a step with. Relies on the step framework's entry names
// (step/pipeline.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/error/boxed.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::error {
struct StepFrame;
}  // namespace knotwarden::error

namespace knotwarden::traversal {

// How a rewritten plan maps back to the steps as written; made by the
// optimizer, read only when a failure is named. Immutable once made.
struct PlanOrigin {
  struct EntryOrigin {
    std::uint32_t primary = 0;
    std::vector<std::uint32_t> further;
  };
  // A written step that the plan no longer holds as written: its entry, or
  // only its script text.
  struct Retired {
    std::uint32_t index = 0;
    std::optional<step::PipelineEntry> entry;
    std::string text;
  };
  std::vector<EntryOrigin> entries;  // one per plan entry, modulators included
  std::vector<Retired> retired;
  std::uint32_t written_count = 0;
};

// A step added by a display (its name ends with this) is left out of a frame
// unless it is the failing step.
inline constexpr std::string_view kDisplayStepMark = " [display]";


// Where a pipeline run sits in the numbering of errors and profiles.
struct StepScope {
  // Which child traversal of the parent step this is; none at the top.
  std::optional<std::uint64_t> child_index;
  // Added to this pipeline's own step positions.
  std::uint64_t step_offset = 0;
  // The whole pipeline when the run covers only its tail (a child runner
  // handing over the rest): failure frames then list every step. Empty: the
  // run's own entries.
  std::span<const step::PipelineEntry> frame_pipeline;
};

// A StepFailed for the step `name` at `pos` of `pipeline` (the frame lists
// the scope's frame_pipeline when given, with the position moved by its
// offset).
Error name_step_failure(Error e, std::string name, std::span<const step::PipelineEntry> pipeline,
                        const StepScope& scope, const PlanOrigin* origin, std::uint64_t pos);

// The position of entry `index` among the non-modulator entries.
std::uint64_t display_position(std::span<const step::PipelineEntry> entries, std::size_t index);

// A StepFailed naming entry `index` of `entries` (a modulator as the step it
// modulates, or under its own script form when it modulates nothing).
Error wrap_at_entry(Error error, std::span<const step::PipelineEntry> entries, std::size_t index,
                    std::optional<std::uint64_t> child_index, const PlanOrigin* origin);

// The stored problem a step reports when it runs (a by() left without a
// step, an argument the step cannot use), or none.
std::optional<Error> entry_deferred_error(const step::PipelineEntry& entry);

}  // namespace knotwarden::traversal
