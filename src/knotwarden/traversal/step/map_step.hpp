// MapStep: one-to-one steps (id, label, constant, select, project, the
// Scope.local forms, ...). The executor calls map_next per traverser; a step
// that may drop traversers says so through may_drop, which the count shortcut
// reads (a map step that cannot drop is skipped before count()).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

inline constexpr std::string_view kWithRefusal =
    "this step does not take with(WithOptions..) options";

class MapStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kMap;

  virtual Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const = 0;
  // none when taken, else the refusal message.
  virtual std::optional<std::string> accept_with(WithTokens tokens);
  virtual bool extends_path() const { return true; }
  // True when map_next can answer none for some traverser. A step answering
  // false is not run before a global count(): it would yield one traverser
  // per input, so the input is counted, and a failure it would raise for a
  // traverser is never reached there.
  virtual bool may_drop() const { return false; }
  // Whether map_next can fail for a live vertex or edge that reaches it, its
  // child traversals aside (whoever asks judges those): a run that stops
  // after the first answers must not skip a failure the whole batch would
  // raise. A limit reached is not a failure here.
  virtual bool may_fail_on_elements() const { return true; }
  // none drops the traverser; default: map_one, never none.
  virtual Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const;
  virtual std::optional<std::vector<value::ShortString>> selected_labels() const {
    return std::nullopt;
  }
  // A problem found while the step was built, reported before it runs.
  virtual std::optional<Error> validate() const { return std::nullopt; }

  KW_STEP_FAMILY_CLONE(MapStep)
};

}  // namespace knotwarden::traversal::step
