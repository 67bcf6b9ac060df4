/*
 * Builds the error that names a failing pipeline step, preferring the step as the script wrote it
 * over the one the plan ran. wrap_at_entry turns an entry index into a position that skips
 * modulators; name_step_failure takes such a position, picks the pipeline to list and has
 * step_names build the frame. step_names lists the pipeline as it ran and, given a PlanOrigin,
 * also rebuilds the written steps from the retired and surviving entries. Separately,
 * entry_deferred_error fetches a problem an entry has stored, by family.
 */
#include "knotwarden/traversal/step/step_frame.hpp"

#include <algorithm>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"

namespace knotwarden::traversal {

using step::PipelineEntry;
using step::StepFamily;

namespace {

// The names, without display-added steps that no position points at, and
// the positions renumbered to the shortened list.
error::LogicalFrame logical_frame(const std::vector<std::string>& names,
                                  const std::vector<std::uint64_t>& positions) {
  error::LogicalFrame out;
  std::vector<std::uint64_t> renumbered(names.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const bool display = n.size() >= kDisplayStepMark.size() &&
                         n.compare(n.size() - kDisplayStepMark.size(), kDisplayStepMark.size(),
                                   kDisplayStepMark) == 0;
    bool pointed = false;
    for (std::uint64_t p : positions) pointed = pointed || p == i;
    // Taken before the push, so a kept step gets its own new index. Names a, "b [display]", c with
    // position 2 become a, c with position 1.
    renumbered[i] = out.steps.size();
    if (!display || pointed) out.steps.push_back(n);
  }
  for (std::uint64_t p : positions) {
    if (p < names.size()) out.positions.push_back(renumbered[p]);
  }
  return out;
}

}  // namespace

namespace {

// The failing step as the script wrote it: its name and its position among
// the written steps.
struct WrittenStep {
  std::string name;
  std::uint64_t position = 0;
};

error::Boxed<error::StepFrame> step_names(std::span<const step::PipelineEntry> pipeline,
                                          const PlanOrigin* origin, std::uint64_t position,
                                          std::optional<WrittenStep>* written_step) {
  std::vector<std::string> names;
  for (const step::PipelineEntry& e : pipeline) {
    if (e.is_modulator()) continue;
    std::string n = step::step_entry_name(e);
    if (n.empty()) break;
    names.push_back(std::move(n));
  }
  error::LogicalFrame current = logical_frame(names, {position});
  error::StepFrame frame;
  // logical_frame returns no position when the failing one lies past the collected names, which
  // end early at an entry without a name; the raw position is kept then.
  frame.position = current.positions.empty() ? position : current.positions.front();
  frame.steps = std::move(current.steps);
  if (origin == nullptr) return error::Boxed<error::StepFrame>(std::move(frame));

  // The plan entry of the failing step.
  std::size_t k = pipeline.size();
  // position counts only non-modulator entries, while origin->entries has one element per plan
  // entry, so k must count the modulators too. It stays at pipeline.size() when nothing matches.
  for (std::size_t i = 0, seen = 0; i < pipeline.size(); ++i) {
    if (pipeline[i].is_modulator()) continue;
    if (seen++ == position) {
      k = i;
      break;
    }
  }
  struct Slot {
    std::optional<std::string> name;
    bool modulator = false;
  };
  std::vector<Slot> slots(origin->written_count);
  // Retired steps fill their slots first, and a surviving entry below takes only a slot still
  // without a name, so a step that a rule changed shows its written form and not its current one.
  for (const PlanOrigin::Retired& r : origin->retired) {
    if (r.index >= slots.size()) continue;
    if (r.entry) {
      slots[r.index] = {step::step_entry_name(*r.entry), r.entry->is_modulator()};
    } else {
      slots[r.index] = {r.text, false};
    }
  }
  for (std::size_t j = 0; j < pipeline.size() && j < origin->entries.size(); ++j) {
    const std::uint32_t i = origin->entries[j].primary;
    if (i >= slots.size() || slots[i].name) continue;
    slots[i] = {step::step_entry_name(pipeline[j]), pipeline[j].is_modulator()};
  }
  std::vector<std::string> written;
  // Maps a written index to its position among the written non-modulator steps; empty for a
  // modulator or an unfilled slot. Step, modulator, step gives 0, none, 1.
  std::vector<std::optional<std::uint64_t>> written_pos(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].name || slots[i].modulator) continue;
    written_pos[i] = written.size();
    written.push_back(*slots[i].name);
  }
  std::vector<std::uint64_t> positions;
  if (k < origin->entries.size()) {
    const PlanOrigin::EntryOrigin& o = origin->entries[k];
    auto add = [&](std::uint32_t idx) {
      if (idx < written_pos.size() && written_pos[idx]) positions.push_back(*written_pos[idx]);
    };
    // The primary goes first because the headline below uses positions.front(), and only when that
    // is the primary's own place.
    add(o.primary);
    for (std::uint32_t f : o.further) add(f);
    // A step a rule put in has no written place: it goes by its own name.
    if (written_step != nullptr && !positions.empty() && o.primary < written_pos.size() &&
        written_pos[o.primary] && positions.front() == *written_pos[o.primary]) {
      *written_step = WrittenStep{written[positions.front()], positions.front()};
      // Steps a rule folded into one are named together as the script wrote
      // them (out_e().has_label("person")), when they stood side by side.
      std::vector<std::uint64_t> sorted = positions;
      std::sort(sorted.begin(), sorted.end());
      // Joining names needs the primary to come earliest and the positions to run without a gap: 2
      // and 3 are joined, while 2 and 4, or a primary 3 with a further 2, keep the primary's name
      // alone.
      bool side_by_side = sorted.front() == positions.front();
      for (std::size_t n = 1; n < sorted.size() && side_by_side; ++n) side_by_side = sorted[n] == sorted[n - 1] + 1;
      for (std::size_t n = 1; n < sorted.size() && side_by_side; ++n) {
        (*written_step)->name += '.';
        (*written_step)->name += written[sorted[n]];
      }
    }
  }
  frame.logical = logical_frame(written, positions);
  return error::Boxed<error::StepFrame>(std::move(frame));
}

}  // namespace

// For step, modulator, step, index 2 gives 1. An index past the end counts all the non-modulator
// entries.
std::uint64_t display_position(std::span<const PipelineEntry> entries, std::size_t index) {
  std::uint64_t pos = 0;
  for (std::size_t k = 0; k < index && k < entries.size(); ++k) pos += entries[k].is_modulator() ? 0 : 1;
  return pos;
}

Error name_step_failure(Error e, std::string name, std::span<const PipelineEntry> pipeline,
                        const StepScope& scope, const PlanOrigin* origin, std::uint64_t pos) {
  const std::span<const PipelineEntry> frame_entries =
      scope.frame_pipeline.empty() ? pipeline : scope.frame_pipeline;
  // The position must count in the same pipeline that the frame lists: with step_offset 3 and pos
  // 1 it is 4 in the whole pipeline, but 1 when the run lists only its own entries.
  const std::uint64_t frame_pos = scope.frame_pipeline.empty() ? pos : scope.step_offset + pos;
  std::optional<WrittenStep> written;
  error::Boxed<error::StepFrame> frame = step_names(frame_entries, origin, frame_pos, &written);
  // The headline names the step as the script wrote it, where it wrote it:
  // a user who wrote out_e().has_label("person") never wrote the
  // out_e("person") a rule made of it, nor counts the steps a rule put in.
  std::uint64_t index = scope.step_offset + pos;
  if (written) {
    name = std::move(written->name);
    // With a frame_pipeline, the written position already counts from the start of the whole
    // pipeline, so adding step_offset would count the earlier steps twice.
    index = (scope.frame_pipeline.empty() ? scope.step_offset : 0) + written->position;
  }
  return error::step_failed_error(std::move(e), std::move(name), index, scope.child_index,
                                  std::move(frame));
}

// index must be below entries.size(), as it is read unchecked.
Error wrap_at_entry(Error e, std::span<const PipelineEntry> entries, std::size_t index,
                    std::optional<std::uint64_t> child_index, const PlanOrigin* origin) {
  const StepScope scope{child_index, 0, {}};
  if (entries[index].is_modulator()) {
    const std::optional<std::size_t> target = step::modulated_step_index(entries, index);
    if (!target) {
      // Nothing to describe but the modulator's own script form.
      std::string text = step::step_entry_name(entries[index]);
      error::Boxed<error::StepFrame> frame(error::StepFrame{{text}, 0, std::nullopt});
      return error::step_failed_error(std::move(e), std::move(text), 0, child_index, std::move(frame));
    }
    return name_step_failure(std::move(e), step::step_entry_name(entries[*target]),
                                       entries, scope, origin, display_position(entries, *target));
  }
  return name_step_failure(std::move(e), step::step_entry_name(entries[index]), entries,
                                     scope, origin, display_position(entries, index));
}

// Each case's type must match its family, since the result of as<> is dereferenced without a null
// check.
std::optional<Error> entry_deferred_error(const PipelineEntry& e) {
  switch (e.family()) {
    case StepFamily::kModulator:
      return e.as<step::ModulatorStep>()->take_error();
    case StepFamily::kMap:
      return e.as<step::MapStep>()->validate();
    case StepFamily::kFilter:
      return e.as<step::FilterStep>()->check_modulators();
    case StepFamily::kMutation:
      return e.as<step::MutationStep>()->pending_error();
    default:
      return std::nullopt;
  }
}

}  // namespace knotwarden::traversal
