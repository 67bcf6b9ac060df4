// Naming a failing step: the StepFrame a StepFailed error carries (the steps
// of the failing pipeline as they ran, and, when the optimizer rewrote the
// plan, the steps as the script wrote them), built on the failure path only.
// Relies on the step framework's entry names (step/pipeline.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/error/boxed.hpp"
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

// The frame of the step at `position` among the non-modulator entries.
error::Boxed<error::StepFrame> pipeline_step_names(std::span<const step::PipelineEntry> pipeline,
                                                   const PlanOrigin* origin,
                                                   std::uint64_t position);

}  // namespace knotwarden::traversal
