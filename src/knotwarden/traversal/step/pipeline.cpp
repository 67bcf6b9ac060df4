/*
 * Copies entries by cloning their steps, renders entries and child traversals as text, and finds
 * the step that a modulator belongs to. A child traversal is written entry by entry through
 * step_entry_name, which modulated_step_name also uses once modulated_step_index has found the
 * step.
 */
#include "knotwarden/traversal/step/pipeline.hpp"

#include <algorithm>

#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"

namespace knotwarden::traversal::step {

PipelineEntry::PipelineEntry(StepFamily family, StepId id, std::unique_ptr<StepBase> step)
    : family_(family), id_(id), step_(std::move(step)) {}

PipelineEntry::PipelineEntry(const PipelineEntry& other)
    : family_(other.family_), id_(other.id_), step_(other.step_->clone_base()) {}

PipelineEntry& PipelineEntry::operator=(const PipelineEntry& other) {
  if (this != &other) {
    // Cloning comes first: if it throws, this entry still has its old step together with the
    // matching tag and identity.
    step_ = other.step_->clone_base();
    family_ = other.family_;
    id_ = other.id_;
  }
  return *this;
}

// A moved-from entry holds a null step, so it may be assigned to or destroyed, but not copied or
// asked for its step().
PipelineEntry::PipelineEntry(PipelineEntry&&) noexcept = default;
PipelineEntry& PipelineEntry::operator=(PipelineEntry&&) noexcept = default;
PipelineEntry::~PipelineEntry() = default;

std::string step_entry_name(const PipelineEntry& entry) {
  if (entry.family() == StepFamily::kModulator || entry.family() == StepFamily::kCount) {
    std::string out;
    entry.step().display(out);
    return out;
  }
  return entry.step().describe();
}

bool write_child_steps(std::string& out, const Pipeline& steps) {
  bool any = false;
  for (const PipelineEntry& e : steps) {
    // A modulator shows inside the step that took it; one that no step took
    // (a placeholder carrying its error) shows by itself, as the script
    // wrote it.
    if (e.is_modulator() && !e.as<ModulatorStep>()->take_error()) continue;
    out += '.';
    out += step_entry_name(e);
    any = true;
  }
  return any;
}

void write_child_traversal(std::string& out, const Pipeline& steps) {
  out += "__";
  if (!write_child_steps(out, steps)) out += ".identity()";
}

std::optional<std::size_t> modulated_step_index(std::span<const PipelineEntry> pipeline,
                                                std::size_t position) {
  const std::size_t n = pipeline.size();
  if (position < n && pipeline[position].is_modulator() &&
      (pipeline[position].id() == StepId::kFrom || pipeline[position].id() == StepId::kTo)) {
    if (position == 0) return std::nullopt;
    // For add_e(), property(), to() at 0, 1, 2, position 2 passes over the property and answers 0.
    // For v(), property(), to() the walk breaks at v() and the general search below answers 1.
    for (std::size_t i = position; i-- > 0;) {
      const PipelineEntry& e = pipeline[i];
      if (e.is_modulator() || e.family() == StepFamily::kAs) continue;
      if (e.family() != StepFamily::kMutation) break;
      if (e.id() == StepId::kAddE) return i;
      if (e.id() != StepId::kProperty || i == 0) break;
    }
  }
  // A position past the end is cut to the size, and the entry at the position itself is not looked
  // at.
  for (std::size_t i = std::min(position, n); i-- > 0;) {
    const StepFamily f = pipeline[i].family();
    if (f != StepFamily::kModulator && f != StepFamily::kAs) return i;
  }
  return std::nullopt;
}

std::string modulated_step_name(std::span<const PipelineEntry> pipeline, std::size_t position) {
  const std::optional<std::size_t> i = modulated_step_index(pipeline, position);
  return i ? step_entry_name(pipeline[*i]) : std::string("by()");
}

}  // namespace knotwarden::traversal::step
