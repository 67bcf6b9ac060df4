/*
 * Finds the step an error belongs to and wraps the error in the names of the steps around it.
 * find_step_location searches depth first for an entry that passes a caller's test and returns one
 * level per nesting depth, outermost first. attach_step_location turns those levels into wrappers,
 * while attach_last_step_location skips the search and blames the last step of the pipeline.
 */
#include "knotwarden/traversal/plan/step_location.hpp"

#include <utility>

#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal {

using step::PipelineEntry;
using step::StepFamily;

std::vector<EntryLevel> find_step_location(std::span<const PipelineEntry> steps,
                                           const PlanOrigin* origin, const StepTest& test) {
  struct Frame {
    EntryLevel level;
    std::vector<const step::ChildTraversal*> children;
    std::size_t next_child = 0;
    bool tested = false;
  };
  // An explicit stack in place of recursion. Each frame stays on its entry until the children are
  // done, so on a match the frames' indexes spell out the path to it.
  std::vector<Frame> stack;
  stack.push_back(Frame{EntryLevel{steps, 0, std::nullopt, origin}, {}, 0, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.level.index >= f.level.entries.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      continue;
    }
    const PipelineEntry& entry = f.level.entries[f.level.index];
    // The loop returns to the same entry after each child, and the flag keeps it from being tested
    // again.
    if (!f.tested) {
      f.tested = true;
      if (test(entry)) {
        std::vector<EntryLevel> out;
        out.reserve(stack.size());
        for (const Frame& s : stack) out.push_back(s.level);
        return out;
      }
      f.children = entry.step().child_traversals();
      f.next_child = 0;
    }
    if (f.next_child < f.children.size()) {
      // next_child advances before the push below, which may reallocate the stack and leave `f`
      // dangling.
      const step::ChildTraversal* c = f.children[f.next_child++];
      if (c == nullptr) continue;
      stack.push_back(Frame{EntryLevel{c->steps, 0, c->child_index.value_or(0), c->origin.get()},
                            {},
                            0,
                            false});
      continue;
    }
    // Every child of this entry searched: on to the next entry.
    f.children.clear();
    f.tested = false;
    ++f.level.index;
  }
  return {};
}

Error attach_step_location(std::span<const PipelineEntry> steps, const PlanOrigin* origin, Error e,
                           const StepTest& test) {
  const std::vector<EntryLevel> levels = find_step_location(steps, origin, test);
  // Innermost first, so that the outermost step ends up as the outer wrapper: for where@2 holding
  // out_e@0, out_e is wrapped first and where around it. With no match there are no levels and the
  // error comes back unchanged.
  for (std::size_t k = levels.size(); k-- > 0;) {
    const EntryLevel& l = levels[k];
    e = wrap_at_entry(std::move(e), l.entries, l.index, l.child_index, l.origin);
  }
  return e;
}

StepTest deferred_error_matches(std::string message) {
  return [message = std::move(message)](const PipelineEntry& entry) {
    // Matches by message text, so of two entries with the same deferred message the first in walk
    // order is taken.
    const std::optional<Error> own = entry_deferred_error(entry);
    return own && (*own)->message() == message;
  };
}

Error attach_last_step_location(std::span<const PipelineEntry> pipeline, const PlanOrigin* origin,
                                const value::PropertyMap& with_options, Error e) {
  // An error that already names a step is returned as it is and gets no second level.
  if (e->get_if<error::TraverserError::StepFailed>() != nullptr) return e;
  // Steps back over trailing modulators: with four entries of which the last is one, k drops from
  // 4 to 3 and entry 2 is named. If nothing else remains, there is no step to name.
  std::size_t k = pipeline.size();
  while (k > 0 && pipeline[k - 1].is_modulator()) --k;
  if (k == 0) return e;
  const std::size_t index = k - 1;
  e = name_step_failure(std::move(e), step::step_entry_name(pipeline[index]), pipeline, StepScope{}, origin,
                        display_position(pipeline, index));
  error::respell_error(e, spelling_of_options(with_options) == Spelling::kCamel);
  return e;
}

}  // namespace knotwarden::traversal
