// Pipeline and PipelineEntry: a compiled traversal is an ordered vector of
// entries, one per recorded step call. An entry carries the step's family tag,
// its identity (a StepId: "v", "has_label", "by", ...) and the step object,
// used only through the interface of its family (the typed accessors check the
// tag). Copying a pipeline copies every step through its clone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"
#include "knotwarden/traversal/step/step_family.hpp"
#include "knotwarden/traversal/step/step_id.hpp"

namespace knotwarden::traversal::step {

class PipelineEntry {
 public:
  // Builds an entry from a step of a family interface; the tag comes from the
  // interface (`Family::kFamily`).
  template <typename Family>
    requires std::is_base_of_v<StepBase, Family>
    static PipelineEntry make(StepId id, std::unique_ptr<Family> step) {
      return PipelineEntry(Family::kFamily, id, std::move(step));
    }

  PipelineEntry(const PipelineEntry& other);
  PipelineEntry& operator=(const PipelineEntry& other);
  PipelineEntry(PipelineEntry&&) noexcept;
  PipelineEntry& operator=(PipelineEntry&&) noexcept;
  ~PipelineEntry();

  StepFamily family() const { return family_; }
  StepId id() const { return id_; }
  // The identity's entry name, for listings and traces.
  std::string_view name() const { return step_id_name(id_); }
  const StepBase& step() const { return *step_; }
  StepBase& step() { return *step_; }

  // The step as the interface of its family, or nullptr when the tag differs.
  template <typename Family>
  const Family* as() const {
    return family_ == Family::kFamily ? static_cast<const Family*>(step_.get()) : nullptr;
  }
  template <typename Family>
  Family* as() {
    return family_ == Family::kFamily ? static_cast<Family*>(step_.get()) : nullptr;
  }

  // Replaces the step object, keeping the family tag and the identity. The new
  // step must implement the entry's family.
  template <typename Family>
  void replace_step(std::unique_ptr<Family> step) {
    static_assert(std::is_base_of_v<StepBase, Family>);
    step_ = std::move(step);
  }

  bool is_modulator() const { return family_ == StepFamily::kModulator; }

 private:
  PipelineEntry(StepFamily family, StepId id, std::unique_ptr<StepBase> step);

  StepFamily family_;
  StepId id_;
  std::unique_ptr<StepBase> step_;
};

using Pipeline = std::vector<PipelineEntry>;

// The name of an entry in listings, profiles and messages: the script form of
// Modulator and Count entries, the step's describe() for every other family.
std::string step_entry_name(const PipelineEntry& entry);

// Writes a child traversal as "__" + "." + each non-modulator entry's script
// form, or "__.identity()" when there is none.
void write_child_traversal(std::string& out, const Pipeline& steps);
// Appends "." + the script form of each entry a child traversal shows (a
// modulator only when no step took it); false when none shows.
bool write_child_steps(std::string& out, const Pipeline& steps);

// The index of the step that the entry at `position` belongs to: the nearest
// earlier entry that is neither a modulator nor an as(); for a from()/to(),
// an add_e() before it wins over the property() steps written after the
// add_e(). None when no such step precedes. (The optimizer's frame of a
// failing step calls this its modulated step.)
std::optional<std::size_t> modulated_step_index(std::span<const PipelineEntry> pipeline,
                                                std::size_t position);
// step_entry_name of that step, or "by()" when there is none.
std::string modulated_step_name(std::span<const PipelineEntry> pipeline, std::size_t position);

}  // namespace knotwarden::traversal::step
